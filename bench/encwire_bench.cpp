// The cost of each operation beside the raw work it cannot avoid. Every case
// reports "allocs": allocations per operation.
//
//   build/ci/bench/encwire-bench --benchmark_min_time=0.2

#include <encwire/encwire.hpp>

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>
#include <vexo/codec.hpp>
#include <vexo/parse_error.hpp>

#include "support/alloc_control.hpp"

namespace {

using bytes_t = std::vector<std::uint8_t>;
using encwire::profile_t;
using encwire::sample_headers_t;
using encwire::session_params_t;

// Reports allocations per iteration when it goes out of scope.
class alloc_report {
  public:
    // The count starts here, so a case makes its report after its setup and just before the loop:
    // what the setup allocates stays out of the figure.
    explicit alloc_report(benchmark::State& state) : state_(state) {}
    alloc_report(alloc_report const&) = delete;
    alloc_report& operator=(alloc_report const&) = delete;
    // kAvgIterations divides by the iterations, so the total goes in undivided: 3000 allocations
    // over 1000 iterations show as 3. The loop has ended when this runs, so the count is complete.
    ~alloc_report() {
        state_.counters["allocs"] = benchmark::Counter(static_cast<double>(counter_.allocations()),
                                                       benchmark::Counter::kAvgIterations);
    }

  private:
    benchmark::State& state_;
    encwire_test::alloc_counter counter_;
};

// --- profile -------------------------------------------------------------

int const accepted[] = {1, 2, 3, 4, 5, 9};

void from_underlying_accept(benchmark::State& state) {
    alloc_report report(state);
    std::size_t i = 0;
    for (auto _ : state) {
        // The 6 is the length of accepted and has to follow it: a larger divisor would read past
        // the end, a smaller one would leave numbers out. With i at 7 the index is 1 and the value
        // 2.
        int value = accepted[i++ % 6];
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(vexo::enum_mapping_t<profile_t>::from_underlying(value));
    }
}
BENCHMARK(from_underlying_accept);

// Kept out of line so that the baseline pays for a real call. It takes the numbers in accepted and
// throws for the rest, such as 7; hand_decode checks its profile with it too.
[[gnu::noinline]] profile_t baseline_switch(int value) {
    switch (value) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 9:
            return static_cast<profile_t>(value);
        default:
            throw std::runtime_error("bad");
    }
}

void baseline_switch_accept(benchmark::State& state) {
    alloc_report report(state);
    std::size_t i = 0;
    for (auto _ : state) {
        int value = accepted[i++ % 6];
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(baseline_switch(value));
    }
}
BENCHMARK(baseline_switch_accept);

// 7 falls in the gap between 5 and 9, so a whole rejection is timed: making the error, unwinding
// and catching it. If 7 became valid, the catch would be skipped and the case would time an
// acceptance.
void from_underlying_reject(benchmark::State& state) {
    alloc_report report(state);
    for (auto _ : state) {
        int value = 7;
        benchmark::DoNotOptimize(value);
        try {
            vexo::enum_mapping_t<profile_t>::from_underlying(value);
        } catch (vexo::parse_error_t const& error) {
            benchmark::DoNotOptimize(error.what());
        }
    }
}
BENCHMARK(from_underlying_reject);

// The text is built with std::to_string and a concatenation, so the baseline for a rejection pays
// for formatting a message as well as for the throw.
[[noreturn, gnu::noinline]] void baseline_throw(int value) {
    throw std::runtime_error("bad encwire::profile_t value " + std::to_string(value));
}

void baseline_plain_throw(benchmark::State& state) {
    alloc_report report(state);
    for (auto _ : state) {
        int value = 7;
        benchmark::DoNotOptimize(value);
        try {
            baseline_throw(value);
        } catch (std::runtime_error const& error) {
            benchmark::DoNotOptimize(error.what());
        }
    }
}
BENCHMARK(baseline_plain_throw);

void to_string_of(benchmark::State& state, profile_t profile) {
    alloc_report report(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(profile);
        std::string text = encwire::to_string(profile);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK_CAPTURE(to_string_of, MAIN, profile_t::MAIN);
BENCHMARK_CAPTURE(to_string_of, FORMAT_RANGE_EXTENSIONS, profile_t::FORMAT_RANGE_EXTENSIONS);
BENCHMARK_CAPTURE(to_string_of, unknown, static_cast<profile_t>(-123456));

// --- session parameters --------------------------------------------------

session_params_t full_params() {
    session_params_t p;
    p.flag = true;
    p.profile = profile_t::SCREEN_CONTENT;
    // Set to false, which is not the same as empty: hand_encode writes it as the bytes 1 and 0, an
    // empty flag as the single byte 0.
    p.opt_flag_1 = false;
    p.opt_u16_1 = 1;
    p.opt_u16_4 = 4;
    p.opt_u32_1 = 10;
    p.opt_u32_6 = 60;
    return p;
}

void params_default_construct(benchmark::State& state) {
    alloc_report report(state);
    for (auto _ : state) {
        session_params_t p;
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(params_default_construct);

void params_copy(benchmark::State& state) {
    session_params_t const source = full_params();
    session_params_t target;
    alloc_report report(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(source);
        // From the second iteration on the target already holds an equal value, so its set
        // optionals are overwritten in place.
        target = source;
        benchmark::DoNotOptimize(target);
    }
}
BENCHMARK(params_copy);

void params_equality(benchmark::State& state) {
    session_params_t const a = full_params();
    session_params_t const b = full_params();
    alloc_report report(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(a == b);
    }
}
BENCHMARK(params_equality);

void params_mapping_round_trip(benchmark::State& state) {
    session_params_t p = full_params();
    using mapping = vexo::tuple_mapping_t<session_params_t>;
    alloc_report report(state);
    for (auto _ : state) {
        // The result goes back into the p that was moved from, so each iteration starts with a
        // whole value and the loop needs no copy.
        p = mapping::from_tuple(mapping::to_tuple(std::move(p)));
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(params_mapping_round_trip);

void params_encode(benchmark::State& state) {
    session_params_t const p = full_params();
    alloc_report report(state);
    for (auto _ : state) {
        bytes_t out = vexo::encode(p);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(params_encode);

void params_decode(benchmark::State& state) {
    bytes_t const in = vexo::encode(full_params());
    alloc_report report(state);
    for (auto _ : state) {
        auto p = vexo::decode<session_params_t>(in);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(params_decode);

// The same layout written field by field into a fresh buffer, and read back
// with the checks a decoder needs.
template <class U>
void put(bytes_t& out, U value) {
    // Least significant byte first, whatever the machine's own order: a 16-bit 0x0102 goes out as
    // 02 and then 01.
    for (std::size_t i = 0; i < sizeof(U); ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// A presence byte, then the value if there is one: an optional 16-bit 1 becomes 01 01 00, an empty
// one just 00. For an optional this overload wins over the one above as the more specialized;
// *value then goes to the plain one.
template <class U>
void put(bytes_t& out, std::optional<U> const& value) {
    out.push_back(value ? 1 : 0);
    if (value) {
        put(out, *value);
    }
}

// The format holds no names or tags, so the order of these lines is the layout: hand_decode has to
// read in the same order, and swapping two fields changes what the bytes mean.
[[gnu::noinline]] bytes_t hand_encode(session_params_t const& p) {
    bytes_t out;
    // Keeps the encoding to a single allocation as long as it is no longer than this; a longer
    // layout would make the buffer grow and slow the baseline.
    out.reserve(87);
    put(out, p.common.timescale);
    put(out, p.common.bitrate);
    put(out, p.common.width);
    put(out, p.common.height);
    put(out, p.common.frame_rate_num);
    put(out, p.common.frame_rate_den);
    out.push_back(p.flag ? 1 : 0);
    put(out, static_cast<std::uint32_t>(p.profile));
    put(out, p.u16_value);
    out.push_back(p.opt_flag_1 ? 1 : 0);
    if (p.opt_flag_1) {
        out.push_back(*p.opt_flag_1 ? 1 : 0);
    }
    put(out, p.opt_u16_1);
    out.push_back(p.opt_flag_2 ? 1 : 0);
    if (p.opt_flag_2) {
        out.push_back(*p.opt_flag_2 ? 1 : 0);
    }
    put(out, p.opt_u16_2);
    put(out, p.opt_u16_3);
    put(out, p.opt_u16_4);
    put(out, p.opt_u32_1);
    put(out, p.opt_u32_2);
    put(out, p.opt_u32_3);
    put(out, p.opt_u32_4);
    put(out, p.opt_u32_5);
    put(out, p.opt_u32_6);
    return out;
}

void baseline_params_hand_encode(benchmark::State& state) {
    session_params_t const p = full_params();
    // Only a baseline that writes the same bytes is a fair one, so this is checked before anything
    // is timed. SkipWithError does not return from the function; it marks the run as failed, and
    // the loop below then runs no iterations.
    if (hand_encode(p) != vexo::encode(p)) {
        state.SkipWithError("the hand-written layout differs");
    }
    alloc_report report(state);
    for (auto _ : state) {
        bytes_t out = hand_encode(p);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(baseline_params_hand_encode);

// A cursor over a buffer it does not own, which has to outlive it. The position never passes
// in.size(), because it moves only after the length check in get; that is also why the unsigned
// subtraction there cannot wrap.
struct hand_reader {
    bytes_t const& in;
    std::size_t at = 0;

    template <class U>
    U get() {
        if (in.size() - at < sizeof(U)) {
            throw std::runtime_error("truncated");
        }
        U value = 0;
        for (std::size_t i = 0; i < sizeof(U); ++i) {
            // Undoes put: 0A 00 00 00 gives 10. The inner cast widens the byte before the shift,
            // so the top byte of a 32-bit value is not shifted as a signed int; the outer one
            // brings a 16-bit result back from int.
            value |= static_cast<U>(static_cast<U>(in[at + i]) << (8 * i));
        }
        at += sizeof(U);
        return value;
    }
    bool flag() {
        auto const byte = get<std::uint8_t>();
        // A flag has one valid encoding for each value: a 2 is refused, not read as true.
        if (byte > 1) {
            throw std::runtime_error("bad flag");
        }
        return byte == 1;
    }
    template <class U>
    void get(std::optional<U>& value) {
        if (flag()) {
            // A bool goes through flag, so that its value byte gets the same check for 0 or 1 as
            // the presence byte.
            if constexpr (std::is_same_v<U, bool>) {
                value = flag();
            } else {
                value = get<U>();
            }
        } else {
            value.reset();
        }
    }
};

// Each field's place follows from those before it. The common block takes 4 + 4 + 2 + 2 + 4 + 4 =
// 20 bytes, so flag is at offset 20, profile at 21 to 24, u16_value at 25 and 26, and the first
// presence byte at 27. From there on the offsets depend on which optionals are set.
[[gnu::noinline]] session_params_t hand_decode(bytes_t const& in) {
    hand_reader r{in};
    session_params_t p;
    p.common.timescale = r.get<std::uint32_t>();
    p.common.bitrate = r.get<std::uint32_t>();
    p.common.width = r.get<std::uint16_t>();
    p.common.height = r.get<std::uint16_t>();
    p.common.frame_rate_num = r.get<std::uint32_t>();
    p.common.frame_rate_den = r.get<std::uint32_t>();
    p.flag = r.flag();
    p.profile = baseline_switch(static_cast<int>(r.get<std::uint32_t>()));
    p.u16_value = r.get<std::uint16_t>();
    r.get(p.opt_flag_1);
    r.get(p.opt_u16_1);
    r.get(p.opt_flag_2);
    r.get(p.opt_u16_2);
    r.get(p.opt_u16_3);
    r.get(p.opt_u16_4);
    r.get(p.opt_u32_1);
    r.get(p.opt_u32_2);
    r.get(p.opt_u32_3);
    r.get(p.opt_u32_4);
    r.get(p.opt_u32_5);
    r.get(p.opt_u32_6);
    // Bytes after the last field mean that the input is not exactly one encoded value, so it is
    // refused.
    if (r.at != in.size()) {
        throw std::runtime_error("left over");
    }
    return p;
}

void baseline_params_hand_decode(benchmark::State& state) {
    bytes_t const in = vexo::encode(full_params());
    if (!(hand_decode(in) == full_params())) {
        state.SkipWithError("the hand-written layout differs");
    }
    alloc_report report(state);
    for (auto _ : state) {
        session_params_t p = hand_decode(in);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(baseline_params_hand_decode);

// --- sample headers ------------------------------------------------------

// Three headers of state.range(0) bytes each.
sample_headers_t headers_of(benchmark::State const& state) {
    auto const size = static_cast<std::size_t>(state.range(0));
    sample_headers_t h;
    h.header_1.assign(size, 0x11);
    h.header_2.assign(size, 0x22);
    h.header_3.assign(size, 0x33);
    return h;
}

// Belongs after the loop, where iterations() is final. It counts header bytes without their length
// prefixes: 1000 iterations at 300 bytes give 900000.
void set_bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 * state.range(0));
}

// Runs a case once for each size, which the case reads as state.range(0). Size 0 leaves the fixed
// cost of the operation, and obliges the cases to cope with empty headers.
void headers_sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t size : {0, 300, 64 << 10, 1 << 20}) {
        b->Arg(size);
    }
}

void headers_copy(benchmark::State& state) {
    sample_headers_t const source = headers_of(state);
    alloc_report report(state);
    for (auto _ : state) {
        sample_headers_t copy(source);
        benchmark::DoNotOptimize(copy.header_1.data());
    }
    set_bytes(state);
}
BENCHMARK(headers_copy)->Apply(headers_sizes);

void headers_equality(benchmark::State& state) {
    sample_headers_t const a = headers_of(state);
    sample_headers_t const b = headers_of(state);
    alloc_report report(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(a == b);
    }
    set_bytes(state);
}
BENCHMARK(headers_equality)->Apply(headers_sizes);

void baseline_memcmp(benchmark::State& state) {
    sample_headers_t const a = headers_of(state);
    sample_headers_t const b = headers_of(state);
    std::size_t const size = a.header_1.size();
    alloc_report report(state);
    for (auto _ : state) {
        // The size of header_1 serves for all three, since headers_of makes them equally long.
        // Size 0 is answered without memcmp: data() of an empty vector may be null, and memcmp
        // must not be given a null pointer even for a length of 0.
        bool const equal =
            size == 0 || (std::memcmp(a.header_1.data(), b.header_1.data(), size) == 0 &&
                          std::memcmp(a.header_2.data(), b.header_2.data(), size) == 0 &&
                          std::memcmp(a.header_3.data(), b.header_3.data(), size) == 0);
        benchmark::DoNotOptimize(equal);
    }
    set_bytes(state);
}
BENCHMARK(baseline_memcmp)->Apply(headers_sizes);

void headers_mapping_round_trip(benchmark::State& state) {
    sample_headers_t h = headers_of(state);
    using mapping = vexo::tuple_mapping_t<sample_headers_t>;
    alloc_report report(state);
    for (auto _ : state) {
        h = mapping::from_tuple(mapping::to_tuple(std::move(h)));
        benchmark::DoNotOptimize(h.header_1.data());
    }
}
BENCHMARK(headers_mapping_round_trip)->Apply(headers_sizes);

// The least that handing over three vectors can cost: a move passes on the storage and leaves the
// elements where they are, so the header size should not matter and no byte rate is set.
void baseline_vector_moves(benchmark::State& state) {
    sample_headers_t h = headers_of(state);
    bytes_t a = std::move(h.header_1);
    bytes_t b = std::move(h.header_2);
    bytes_t c = std::move(h.header_3);
    alloc_report report(state);
    for (auto _ : state) {
        std::tuple<bytes_t, bytes_t, bytes_t> t(std::move(a), std::move(b), std::move(c));
        // Lets the address of t escape, so that the compiler cannot cancel the moves in against
        // the moves out.
        benchmark::DoNotOptimize(&t);
        a = std::move(std::get<0>(t));
        b = std::move(std::get<1>(t));
        c = std::move(std::get<2>(t));
        benchmark::DoNotOptimize(a.data());
    }
}
BENCHMARK(baseline_vector_moves)->Apply(headers_sizes);

void headers_encode(benchmark::State& state) {
    sample_headers_t const h = headers_of(state);
    alloc_report report(state);
    for (auto _ : state) {
        bytes_t out = vexo::encode(h);
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state);
}
BENCHMARK(headers_encode)->Apply(headers_sizes);

// Encoding may take over the value it is given, so each iteration gets its own, copied while the
// timer stands still. An alloc_report would count those copies as well, so there is none here.
void headers_encode_moved(benchmark::State& state) {
    sample_headers_t const source = headers_of(state);
    for (auto _ : state) {
        state.PauseTiming();
        sample_headers_t h = source;
        state.ResumeTiming();
        bytes_t out = vexo::encode(std::move(h));
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state);
    state.counters["allocs"] = 1;  // the output; the copy made while paused is not counted
}
BENCHMARK(headers_encode_moved)->Apply(headers_sizes);

// The bytes of the three headers copied into one fresh buffer of the size of
// their encoding.
bytes_t copy_into_fresh_buffer(sample_headers_t const& h) {
    bytes_t out;
    // Four bytes of length for each header, then the headers: 912 bytes at size 300. The lengths
    // are not written, so 900 are filled; reserving the full size matches the encoder's allocation
    // and avoids regrowth.
    out.reserve(std::size_t{3} * 4 + h.header_1.size() + h.header_2.size() + h.header_3.size());
    out.insert(out.end(), h.header_1.begin(), h.header_1.end());
    out.insert(out.end(), h.header_2.begin(), h.header_2.end());
    out.insert(out.end(), h.header_3.begin(), h.header_3.end());
    return out;
}

void baseline_memcpy_fresh(benchmark::State& state) {
    sample_headers_t const h = headers_of(state);
    alloc_report report(state);
    for (auto _ : state) {
        bytes_t out = copy_into_fresh_buffer(h);
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state);
}
BENCHMARK(baseline_memcpy_fresh)->Apply(headers_sizes);

// The same work as baseline_memcpy_fresh, from a copy made while paused, as
// headers_encode_moved does: both pay the same cache and timer costs.
void baseline_memcpy_fresh_from_copy(benchmark::State& state) {
    sample_headers_t const source = headers_of(state);
    for (auto _ : state) {
        state.PauseTiming();
        // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is the setup
        sample_headers_t h = source;
        state.ResumeTiming();
        bytes_t out = copy_into_fresh_buffer(h);
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state);
}
BENCHMARK(baseline_memcpy_fresh_from_copy)->Apply(headers_sizes);

void headers_decode(benchmark::State& state) {
    bytes_t const in = vexo::encode(headers_of(state));
    alloc_report report(state);
    for (auto _ : state) {
        auto h = vexo::decode<sample_headers_t>(in);
        benchmark::DoNotOptimize(h.header_1.data());
    }
    set_bytes(state);
}
BENCHMARK(headers_decode)->Apply(headers_sizes);

void baseline_three_vector_copies(benchmark::State& state) {
    bytes_t const in = vexo::encode(headers_of(state));
    auto const size = static_cast<std::ptrdiff_t>(state.range(0));
    alloc_report report(state);
    for (auto _ : state) {
        // Steps over the 4-byte length before each header without reading it, as the size is
        // known. At size 300 the headers start at 4, 308 and 612, and the last ends at 912; at
        // size 0 the three ranges are empty.
        auto const* p = in.data() + 4;
        bytes_t a(p, p + size);
        p += size + 4;
        bytes_t b(p, p + size);
        p += size + 4;
        bytes_t c(p, p + size);
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
        benchmark::DoNotOptimize(c.data());
    }
    set_bytes(state);
}
BENCHMARK(baseline_three_vector_copies)->Apply(headers_sizes);

}  // namespace

// glibc hands freed blocks above its thresholds back to the system and maps
// them in again page by page on the next allocation; with megabyte headers
// that turns every case into a page-fault count. Raised thresholds keep the
// heap warm, as in a service under steady load; --system-malloc keeps
// glibc's defaults.
int main(int argc, char** argv) {
    bool system_malloc = false;
    for (int i = 1; i < argc; ++i) {
        // The option is taken out before the library parses the arguments: the tail moves one
        // place left and argc drops by one, so a filter in slot 2 ends up in slot 1. Only the
        // first occurrence is removed.
        if (std::string(argv[i]) == "--system-malloc") {
            system_malloc = true;
            std::copy(argv + i + 1, argv + argc, argv + i);
            --argc;
            break;
        }
    }
    if (!system_malloc) {
        mallopt(M_MMAP_THRESHOLD, 64 << 20);
        mallopt(M_TRIM_THRESHOLD, 256 << 20);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
