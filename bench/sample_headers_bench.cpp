// sample_headers_t: copy, equality, the mapping, and the codec, beside the
// raw memory work they cannot avoid and Protocol Buffers.

#include <encwire/encwire.hpp>

#include <array>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include <benchmark/benchmark.h>
#include <vexo/codec.hpp>

#include "bench_support.hpp"

namespace {

using encwire::sample_headers_t;
using encwire_bench::alloc_report_t;
using encwire_bench::batch;
using encwire_bench::bytes_t;
using encwire_bench::header_sizes;
using encwire_bench::headers_of;
using encwire_bench::set_header_bytes;

void copy(benchmark::State& state) {
    sample_headers_t const source = headers_of(state);
    alloc_report_t report(state);
    for (auto _ : state) {
        // Built and released within the iteration, so freeing the copy is timed too.
        sample_headers_t copy(source);
        benchmark::DoNotOptimize(copy.header_1.data());
    }
    set_header_bytes(state);
}
BENCHMARK(copy)->Name("sample_headers/copy")->Apply(header_sizes);

// Equal contents in separate storage: no mismatch lets the comparison stop early.
void equality(benchmark::State& state) {
    sample_headers_t const a = headers_of(state);
    sample_headers_t const b = headers_of(state);
    alloc_report_t report(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(a == b);
    }
    set_header_bytes(state);
}
BENCHMARK(equality)->Name("sample_headers/equality")->Apply(header_sizes);

void equality_memcmp(benchmark::State& state) {
    sample_headers_t const a = headers_of(state);
    sample_headers_t const b = headers_of(state);
    std::size_t const size = a.header_1.size();
    alloc_report_t report(state);
    for (auto _ : state) {
        // One size stands for all three headers, since headers_of makes them equally long. Size 0
        // is decided without memcmp because data() of an empty vector may be null, which memcmp
        // must not be given even for a length of 0.
        bool const equal =
            size == 0 || (std::memcmp(a.header_1.data(), b.header_1.data(), size) == 0 &&
                          std::memcmp(a.header_2.data(), b.header_2.data(), size) == 0 &&
                          std::memcmp(a.header_3.data(), b.header_3.data(), size) == 0);
        benchmark::DoNotOptimize(equal);
    }
    set_header_bytes(state);
}
BENCHMARK(equality_memcmp)->Name("sample_headers/equality/memcmp")->Apply(header_sizes);

void mapping_round_trip(benchmark::State& state) {
    sample_headers_t h = headers_of(state);
    using mapping = vexo::tuple_mapping_t<sample_headers_t>;
    alloc_report_t report(state);
    for (auto _ : state) {
        // The result refills the h that was moved from, so the next iteration starts with whole
        // headers and no copy is needed.
        h = mapping::from_tuple(mapping::to_tuple(std::move(h)));
        benchmark::DoNotOptimize(h.header_1.data());
    }
}
BENCHMARK(mapping_round_trip)->Name("sample_headers/mapping_round_trip")->Apply(header_sizes);

// The vectors lend their storage to the tuple and take it back within each iteration. No element
// is copied, so the cost should not follow the header size, and no byte rate is reported.
void mapping_round_trip_vector_moves(benchmark::State& state) {
    sample_headers_t h = headers_of(state);
    bytes_t a = std::move(h.header_1);
    bytes_t b = std::move(h.header_2);
    bytes_t c = std::move(h.header_3);
    alloc_report_t report(state);
    for (auto _ : state) {
        std::tuple<bytes_t, bytes_t, bytes_t> t(std::move(a), std::move(b), std::move(c));
        // With the address of t given away, the compiler has to carry out the moves instead of
        // cancelling them.
        benchmark::DoNotOptimize(&t);
        a = std::move(std::get<0>(t));
        b = std::move(std::get<1>(t));
        c = std::move(std::get<2>(t));
        benchmark::DoNotOptimize(a.data());
    }
}
BENCHMARK(mapping_round_trip_vector_moves)
    ->Name("sample_headers/mapping_round_trip/vector_moves")
    ->Apply(header_sizes);

#ifdef ENCWIRE_BENCH_PROTOBUF
// Protocol Buffers' way to move byte strings in and out of a message.
void mapping_round_trip_protobuf(benchmark::State& state) {
    auto const size = static_cast<std::size_t>(state.range(0));
    auto* a = new std::string(size, '\x11');
    auto* b = new std::string(size, '\x22');
    auto* c = new std::string(size, '\x33');
    encwire_bench::SampleHeaders message;
    alloc_report_t report(state);
    for (auto _ : state) {
        // set_allocated gives the string to the message and release gives it back, so ownership
        // goes round once per iteration. The pointers have to be taken back before the next
        // iteration, or the message would be handed strings it already owns.
        message.set_allocated_header_1(a);
        message.set_allocated_header_2(b);
        message.set_allocated_header_3(c);
        benchmark::DoNotOptimize(message);
        a = message.release_header_1();
        b = message.release_header_2();
        c = message.release_header_3();
        benchmark::DoNotOptimize(a->data());
    }
    // The last release left the strings with this function and the message without them, so each
    // is deleted once.
    delete a;
    delete b;
    delete c;
}
BENCHMARK(mapping_round_trip_protobuf)
    ->Name("sample_headers/mapping_round_trip/protobuf")
    ->Apply(header_sizes);
#endif

void encode(benchmark::State& state) {
    sample_headers_t const h = headers_of(state);
    alloc_report_t report(state);
    for (auto _ : state) {
        // The value is kept for the next iteration, so its bytes have to be copied and cannot be
        // taken over.
        bytes_t out = vexo::encode(h);
        benchmark::DoNotOptimize(out.data());
    }
    set_header_bytes(state);
}
BENCHMARK(encode)->Name("sample_headers/encode")->Apply(header_sizes);

// The bytes of the three headers copied into one fresh buffer of the size of
// their encoding: the least an encoder of a value it keeps can do.
bytes_t copy_into_fresh_buffer(sample_headers_t const& h) {
    bytes_t out;
    // Three lengths of 4 bytes and the headers: 912 bytes at size 300, of which the copies below
    // fill 900. Reserving it all at once means one allocation and no regrowth.
    out.reserve(std::size_t{3} * 4 + h.header_1.size() + h.header_2.size() + h.header_3.size());
    out.insert(out.end(), h.header_1.begin(), h.header_1.end());
    out.insert(out.end(), h.header_2.begin(), h.header_2.end());
    out.insert(out.end(), h.header_3.begin(), h.header_3.end());
    return out;
}

void encode_memcpy(benchmark::State& state) {
    sample_headers_t const h = headers_of(state);
    alloc_report_t report(state);
    for (auto _ : state) {
        bytes_t out = copy_into_fresh_buffer(h);
        benchmark::DoNotOptimize(out.data());
    }
    set_header_bytes(state);
}
BENCHMARK(encode_memcpy)->Name("sample_headers/encode/memcpy")->Apply(header_sizes);

// Runs `measure` on each of a batch of values copied from `source` while the
// timer is paused; the allocations of the copies are not counted.
template <class Value, class Measure>
void over_batches(benchmark::State& state, Value const& source, Measure measure) {
    std::array<Value, batch> values;
    std::size_t allocations = 0;
    // Each pass counts as batch iterations, so the averages and the byte rate are per value. Ten
    // passes make 160 iterations; if each value costs one allocation, the sum is 160 and the
    // counter shows 1.
    while (state.KeepRunningBatch(batch)) {
        state.PauseTiming();
        // Restores what measure moved from in the pass before; without it, later passes would work
        // on moved-from values.
        values.fill(source);
        state.ResumeTiming();
        // Made after the copies and read before the next pause, so it sees only what happens in
        // the timed part. A counter outside the loop would take in the copies.
        encwire_test::alloc_counter_t counter;
        for (auto& value : values) {
            measure(value);
        }
        allocations += counter.allocations();
    }
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    set_header_bytes(state);
}

void encode_moved(benchmark::State& state) {
    // The temporary from headers_of lives until over_batches returns, so the reference to it stays
    // valid for all the passes.
    over_batches(state, headers_of(state), [](sample_headers_t& h) {
        bytes_t out = vexo::encode(std::move(h));
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK(encode_moved)->Name("sample_headers/encode_moved")->Apply(header_sizes);

// Each baseline of the moved encode also lets go of its value, as encoding a
// moved value does: the value's bytes are freed in the timed part for all.
void encode_moved_memcpy(benchmark::State& state) {
    over_batches(state, headers_of(state), [](sample_headers_t& h) {
        // Without this move the value would keep its storage in the array until the next fill, and
        // the timed part would not pay for freeing it.
        sample_headers_t const consumed(std::move(h));
        bytes_t out = copy_into_fresh_buffer(consumed);
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK(encode_moved_memcpy)->Name("sample_headers/encode_moved/memcpy")->Apply(header_sizes);

#ifdef ENCWIRE_BENCH_PROTOBUF
// Serializing reads the message, which is then let go; the batch keeps the
// source as cold as the moved values above.
void encode_moved_protobuf(benchmark::State& state) {
    // The conversion runs once, before the loop; the batches are then filled with copies of the
    // message.
    over_batches(state, encwire_bench::to_proto(headers_of(state)),
                 [](encwire_bench::SampleHeaders& message) {
                     encwire_bench::SampleHeaders const consumed(std::move(message));
                     std::string out;
                     consumed.SerializeToString(&out);
                     benchmark::DoNotOptimize(out.data());
                 });
}
BENCHMARK(encode_moved_protobuf)->Name("sample_headers/encode_moved/protobuf")->Apply(header_sizes);
#endif

void decode(benchmark::State& state) {
    bytes_t const in = vexo::encode(headers_of(state));
    alloc_report_t report(state);
    for (auto _ : state) {
        auto h = vexo::decode<sample_headers_t>(in);
        benchmark::DoNotOptimize(h.header_1.data());
    }
    set_header_bytes(state);
}
BENCHMARK(decode)->Name("sample_headers/decode")->Apply(header_sizes);

void decode_vector_copies(benchmark::State& state) {
    bytes_t const in = vexo::encode(headers_of(state));
    auto const size = static_cast<std::ptrdiff_t>(state.range(0));
    alloc_report_t report(state);
    for (auto _ : state) {
        // Skips the 4-byte length before each header, taking the size from the benchmark's
        // argument. At size 300 the headers start at 4, 308 and 612; size 0 gives three empty
        // ranges.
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
    set_header_bytes(state);
}
BENCHMARK(decode_vector_copies)->Name("sample_headers/decode/vector_copies")->Apply(header_sizes);

#ifdef ENCWIRE_BENCH_PROTOBUF
// A fresh message each time, as decode makes a fresh value: a reused one
// would keep its strings' storage.
void decode_protobuf(benchmark::State& state) {
    std::string in;
    // Written by Protocol Buffers in its own format, not by vexo::encode, and prepared ahead of
    // the report so that only parsing is timed and counted.
    encwire_bench::to_proto(headers_of(state)).SerializeToString(&in);
    alloc_report_t report(state);
    for (auto _ : state) {
        encwire_bench::SampleHeaders message;
        benchmark::DoNotOptimize(message.ParseFromString(in));
        benchmark::DoNotOptimize(message);
    }
    set_header_bytes(state);
}
BENCHMARK(decode_protobuf)->Name("sample_headers/decode/protobuf")->Apply(header_sizes);

// A reused message keeps its strings' storage: protobuf's best case, which
// hands out no fresh value.
void decode_protobuf_reused(benchmark::State& state) {
    std::string in;
    encwire_bench::to_proto(headers_of(state)).SerializeToString(&in);
    encwire_bench::SampleHeaders message;
    alloc_report_t report(state);
    for (auto _ : state) {
        // ParseFromString clears the message first, so nothing piles up between iterations. The
        // first parse, which finds no storage to reuse, is counted too and spread over the
        // iterations.
        benchmark::DoNotOptimize(message.ParseFromString(in));
        benchmark::DoNotOptimize(message);
    }
    set_header_bytes(state);
}
BENCHMARK(decode_protobuf_reused)
    ->Name("sample_headers/decode/protobuf_reused")
    ->Apply(header_sizes);
#endif

}  // namespace

#ifdef ENCWIRE_BENCH_PROTOBUF
// Each length goes in with its pointer, so zero bytes inside a header are kept. The setters copy,
// so the message does not depend on h afterwards.
encwire_bench::SampleHeaders encwire_bench::to_proto(sample_headers_t const& h) {
    SampleHeaders m;
    m.set_header_1(h.header_1.data(), h.header_1.size());
    m.set_header_2(h.header_2.data(), h.header_2.size());
    m.set_header_3(h.header_3.data(), h.header_3.size());
    return m;
}
#endif
