#pragma once

#include <locale>
#include <string>

namespace encwire_test {

// Groups digits by three with a comma.
struct grouping_punct_t : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
};

// While it lives, the global locale groups digits; then it is restored.
class grouping_global_locale_t {
  public:
    grouping_global_locale_t()
        : saved_(std::locale::global(std::locale(std::locale::classic(), new grouping_punct_t))) {}
    grouping_global_locale_t(grouping_global_locale_t const&) = delete;
    grouping_global_locale_t& operator=(grouping_global_locale_t const&) = delete;
    ~grouping_global_locale_t() { std::locale::global(saved_); }

  private:
    std::locale saved_;
};

}  // namespace encwire_test
