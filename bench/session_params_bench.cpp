// session_params_t: construction, copy, equality, the mapping, and the codec
// beside the fastest hand-written writer and reader of the same layout and
// Protocol Buffers.

#include <encwire/encwire.hpp>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <benchmark/benchmark.h>
#include <vexo/codec.hpp>

#include "bench_support.hpp"
#include "session_params_hand_written.hpp"

#ifdef ENCWIRE_BENCH_PROTOBUF
#include <google/protobuf/util/message_differencer.h>
#endif

namespace {

using encwire::profile_t;
using encwire::session_params_t;
using encwire_bench::alloc_report_t;
using encwire_bench::bytes_t;
using encwire_bench::full_params;

// Times what a program does with one session_params_t: making it, copying, comparing, turning it
// into a tuple and back, encoding and decoding. Each benchmark builds any inputs first, then its
// alloc_report_t, then loops, so the set-up stays outside both. Before its loop the hand-written
// writer is checked against the codec's bytes and the hand-written reader against full_params,
// since a yardstick with another layout would compare nothing. The Protocol Buffers variants are
// built only under ENCWIRE_BENCH_PROTOBUF and start from the same session.
void default_construct(benchmark::State& state) {
    alloc_report_t report(state);
    for (auto _ : state) {
        session_params_t p;
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(default_construct)->Name("session_params/default_construct");

void copy(benchmark::State& state) {
    session_params_t const source = full_params();
    session_params_t target;
    alloc_report_t report(state);
    for (auto _ : state) {
        // Marks the source as used on each pass, so the compiler can't treat its value as known
        // and fold the copy away. The target lives outside the loop, so this times assignment over
        // a live object, not construction.
        benchmark::DoNotOptimize(source);
        target = source;
        benchmark::DoNotOptimize(target);
    }
}
BENCHMARK(copy)->Name("session_params/copy");

// Both operands come from full_params and are equal, so no early mismatch can cut the comparison
// short.
void equality(benchmark::State& state) {
    session_params_t const a = full_params();
    session_params_t const b = full_params();
    alloc_report_t report(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(a == b);
    }
}
BENCHMARK(equality)->Name("session_params/equality");

#ifdef ENCWIRE_BENCH_PROTOBUF
void equality_protobuf(benchmark::State& state) {
    auto const a = encwire_bench::to_proto(full_params());
    auto const b = encwire_bench::to_proto(full_params());
    alloc_report_t report(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(google::protobuf::util::MessageDifferencer::Equals(a, b));
    }
}
BENCHMARK(equality_protobuf)->Name("session_params/equality/protobuf");
#endif

void mapping_round_trip(benchmark::State& state) {
    session_params_t p = full_params();
    using mapping = vexo::tuple_mapping_t<session_params_t>;
    alloc_report_t report(state);
    for (auto _ : state) {
        // The result goes back into p, so each pass starts from the last one's output. p is moved
        // from and assigned again within one expression, so it is never read in its moved-from
        // state.
        p = mapping::from_tuple(mapping::to_tuple(std::move(p)));
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(mapping_round_trip)->Name("session_params/mapping_round_trip");

void encode(benchmark::State& state) {
    session_params_t const p = full_params();
    alloc_report_t report(state);
    for (auto _ : state) {
        // The vector is made and freed within the pass, so its allocation is part of the time, as
        // it is in the hand-written and Protocol Buffers variants.
        bytes_t out = vexo::encode(p);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(encode)->Name("session_params/encode");

void encode_hand_written(benchmark::State& state) {
    session_params_t const p = full_params();
    // Compared once, before the timed loop. After SkipWithError the range-for loop makes no
    // passes, so the function needs no return here.
    if (!encwire_bench::hand_written::same_as_codec(encwire_bench::hand_written::encode(p),
                                                    vexo::encode(p))) {
        state.SkipWithError("the hand-written layout differs");
    }
    alloc_report_t report(state);
    for (auto _ : state) {
        bytes_t out = encwire_bench::hand_written::encode(p);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(encode_hand_written)->Name("session_params/encode/hand_written");

#ifdef ENCWIRE_BENCH_PROTOBUF
void encode_protobuf(benchmark::State& state) {
    auto const message = encwire_bench::to_proto(full_params());
    alloc_report_t report(state);
    for (auto _ : state) {
        std::string out;
        message.SerializeToString(&out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(encode_protobuf)->Name("session_params/encode/protobuf");
#endif

void decode(benchmark::State& state) {
    // The codec's own bytes, not the hand-written writer's, so members that writer doesn't know
    // are decoded here too.
    bytes_t const in = vexo::encode(full_params());
    alloc_report_t report(state);
    for (auto _ : state) {
        auto p = vexo::decode<session_params_t>(in);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(decode)->Name("session_params/decode");

// The fastest hand-written reader of the same layout with the same checks:
// loads through a pointer, one bounds check for the fixed part and one per
// optional, flags and the profile validated, nothing left over.
class hand_reader_t {
  public:
    // Keeps bare pointers into the vector, which must outlive the reader and not be resized while
    // it reads.
    explicit hand_reader_t(bytes_t const& in) : at_(in.data()), end_(in.data() + in.size()) {}

    void need(std::size_t count) const {
        // Compares the bytes left with count instead of forming at_ + count, which would be
        // undefined once it passed the end. The cast holds because at_ never goes beyond end_ as
        // long as callers ask need first.
        if (static_cast<std::size_t>(end_ - at_) < count) {
            throw std::runtime_error("truncated");
        }
    }
    // Does no bounds check of its own: a need call must already cover sizeof(U). The copy goes
    // through memcpy because fields follow each other without padding, so profile, for one, starts
    // at the odd offset 21.
    template <class U>
    U get() {
        U value;
        std::memcpy(&value, at_, sizeof value);  // little-endian host
        at_ += sizeof value;
        return value;
    }
    bool flag() {
        std::uint8_t const byte = *at_++;
        // Only 0 and 1 are accepted, so each bool has one encoding; a byte of 2 throws. The caller
        // has checked that a byte is left.
        if (byte > 1) {
            throw std::runtime_error("bad flag");
        }
        return byte == 1;
    }
    // Reads a presence byte, then the value only if that byte is 1. With a single byte left and U
    // four bytes wide, a 0 gives an empty optional, while a 1 fails at need(4).
    template <class U>
    void get(std::optional<U>& value) {
        // The presence byte and the value checked at once where both fit.
        if (static_cast<std::size_t>(end_ - at_) < 1 + sizeof(U)) {
            need(1);
        }
        if (!flag()) {
            value.reset();
            return;
        }
        need(sizeof(U));
        // A bool goes through flag() so that its byte is validated; copying a byte such as 2
        // straight into a bool would be undefined behaviour.
        if constexpr (std::is_same_v<U, bool>) {
            value = flag();
        } else {
            value = get<U>();
        }
    }
    bool done() const { return at_ == end_; }

  private:
    std::uint8_t const* at_;
    std::uint8_t const* end_;
};

[[gnu::noinline]] session_params_t hand_decode(bytes_t const& in) {
    hand_reader_t r(in);
    session_params_t p;
    // The fixed part in one check: 4+4+2+2+4+4 bytes for common, 1 for the flag, 4 for the profile
    // and 2 for u16_value make 27. A fixed field added below must raise this number, as the plain
    // reads don't check.
    r.need(27);
    p.common.timescale = r.get<std::uint32_t>();
    p.common.bitrate = r.get<std::uint32_t>();
    p.common.width = r.get<std::uint16_t>();
    p.common.height = r.get<std::uint16_t>();
    p.common.frame_rate_num = r.get<std::uint32_t>();
    p.common.frame_rate_den = r.get<std::uint32_t>();
    p.flag = r.flag();
    p.profile = encwire_bench::switch_on_integer(static_cast<int>(r.get<std::uint32_t>()));
    p.u16_value = r.get<std::uint16_t>();
    // Nothing in the bytes names a member, so this order must match the writer's. Swapping two
    // members of the same type would still compile and would exchange their values. From
    // full_params, opt_flag_1 = false reads as 1, 0 and opt_u16_1 = 1 as 1, 1, 0.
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
    if (!r.done()) {
        throw std::runtime_error("left over");
    }
    return p;
}

// Reads the hand-written writer's bytes: the members it knows.
void decode_hand_written(benchmark::State& state) {
    bytes_t const in = encwire_bench::hand_written::encode(full_params());
    if (!(hand_decode(in) == full_params())) {
        state.SkipWithError("the hand-written layout differs");
    }
    alloc_report_t report(state);
    for (auto _ : state) {
        session_params_t p = hand_decode(in);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(decode_hand_written)->Name("session_params/decode/hand_written");

#ifdef ENCWIRE_BENCH_PROTOBUF
// The message is reused, as a team that cares would: parsing clears it and
// keeps the nested message's storage.
void decode_protobuf(benchmark::State& state) {
    std::string in;
    encwire_bench::to_proto(full_params()).SerializeToString(&in);
    encwire_bench::SessionParams message;
    alloc_report_t report(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(message.ParseFromString(in));
        benchmark::DoNotOptimize(message);
    }
}
BENCHMARK(decode_protobuf)->Name("session_params/decode/protobuf");
#endif

}  // namespace
