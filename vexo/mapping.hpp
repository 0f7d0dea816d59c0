#pragma once

// Customization points through which vexo carries user types. Specialize them
// in namespace vexo, next to the type they map.

namespace vexo {

// Maps a struct T onto a std::tuple of its fields. A specialization provides
//   static std::tuple<...> to_tuple(T value);
//   static T from_tuple(std::tuple<...> t);
// T travels as the tuple's elements, in order.
template <class T>
struct tuple_mapping_t;

// Validates an enumeration read from the wire. A specialization provides
//   static E from_underlying(int value);
// which throws for a value that is no enumerator; E is written as its integer.
template <class E>
struct enum_mapping_t;

}  // namespace vexo
