/*
 * Gives vexo's own error codes their category and texts. A code made from network_errc refers to
 * the one object network_category returns, and std::system_error asks that object for the text it
 * adds to what(). Codes from errno travel in the same exception under std::generic_category().
 */
#include <vexo/network_error.hpp>

namespace vexo {

namespace {

class network_category_t final : public std::error_category {
  public:
    char const* name() const noexcept override { return "vexo"; }

    std::string message(int code) const override {
        switch (static_cast<network_errc>(code)) {
            case network_errc::peer_closed:
                return "the peer closed the connection inside a frame";
            case network_errc::out_of_step:
                return "the stream is out of step: a frame read or sent stopped inside a frame";
            case network_errc::resolver_failed:
                return "the resolver failed";
            case network_errc::host_not_found:
                return "no such host";
        }
        // Reached by numbers outside the enumeration, 0 included, since an error_code can hold any
        // int.
        return "unknown vexo network error " + std::to_string(code);
    }

    std::error_condition default_error_condition(int code) const noexcept override {
        // Lets a peer_closed code compare equal to std::errc::connection_aborted; other codes keep
        // a condition in this category.
        if (static_cast<network_errc>(code) == network_errc::peer_closed) {
            return std::errc::connection_aborted;
        }
        return {code, *this};
    }
};

}  // namespace

std::error_category const& network_category() noexcept {
    // A category is compared by address: one instance for the process.
    static network_category_t const category;
    return category;
}

network_error_t::network_error_t(std::error_code code, std::string const& what)
    : std::system_error(code, what) {}

network_error_t::~network_error_t() = default;

}  // namespace vexo
