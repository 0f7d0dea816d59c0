// The member lists that the JSON, text and tool code derive from agree with
// the structs and the wire tuples: a member added in one place and not the
// others fails here.

#include <encbase/detail/members.hpp>
#include <encwire/detail/members.hpp>

#include <cstddef>
#include <string>
#include <tuple>
#include <typeindex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One member as the visitor hands it over; offset counts bytes from the start of the struct, so
// layout can be checked without naming members.
struct member_t {
    std::string name;
    std::type_index type;
    std::size_t offset;
    std::size_t size;
};

template <class Message, class Visit>
std::vector<member_t> members_of(Visit visit) {
    // Only addresses and static types are taken from this object, never its values. A const object
    // without an initializer needs a Message whose defaults initialize it.
    static Message const value;
    std::vector<member_t> members;
    visit(value, [&members](char const* name, auto const& member) {
        // Valid because the lambda binds a reference to the member itself; the address of a copy
        // would lie outside value.
        auto const offset = static_cast<std::size_t>(reinterpret_cast<char const*>(&member) -
                                                     reinterpret_cast<char const*>(&value));
        // typeid drops the reference and const, and sizeof sees through the reference, so both
        // describe the declared member type.
        members.push_back({name, typeid(member), offset, sizeof member});
    });
    return members;
}

template <class Tuple, std::size_t... I>
std::vector<std::type_index> types_of(std::index_sequence<I...>) {
    return {typeid(std::tuple_element_t<I, Tuple>)...};
}

// The list's members in order, of the tuple's types, laid out one after
// another, and the last one ending where the struct does.
template <class Message, class Tuple, class Visit>
void expect_agreement(Visit visit) {
    auto const members = members_of<Message>(visit);
    auto const types = types_of<Tuple>(std::make_index_sequence<std::tuple_size_v<Tuple>>());
    // Stops here on a mismatch, because the loop indexes both vectors with the same i.
    ASSERT_EQ(members.size(), types.size()) << "the list and the tuple";
    for (std::size_t i = 0; i < members.size(); ++i) {
        SCOPED_TRACE(members[i].name);
        EXPECT_EQ(members[i].type, types[i]) << "member " << i;
        if (i > 0) {
            // At least, not equal: padding may sit between members, as when a 1-byte member at 0
            // is followed by a 4-byte one at 4.
            EXPECT_GE(members[i].offset, members[i - 1].offset + members[i - 1].size)
                << "declaration order";
        }
    }
    std::size_t const end = members.back().offset + members.back().size;
    // Tail padding is smaller than the alignment. With size 16 and alignment 8, a last member
    // ending at 12 leaves 4 and passes; ending at 8 leaves 8 and fails.
    EXPECT_LT(sizeof(Message) - end, alignof(Message)) << "a member the list leaves out";
}

TEST(members, each_list_agrees_with_its_struct_and_its_tuple) {
    // A function template cannot be passed as a value, so a generic lambda wraps each namespace's
    // visitor.
    auto const encwire_visit = [](auto const& value, auto&& f) {
        encwire::detail::for_each_member(value, f);
    };
    auto const encbase_visit = [](auto const& value, auto&& f) {
        encbase::detail::for_each_member(value, f);
    };
    {
        SCOPED_TRACE("session_params_t");
        expect_agreement<encwire::session_params_t, encwire::session_params_tuple_t>(encwire_visit);
    }
    {
        SCOPED_TRACE("sample_headers_t");
        expect_agreement<encwire::sample_headers_t, encwire::sample_headers_tuple_t>(encwire_visit);
    }
    {
        SCOPED_TRACE("enclosed_message_t");
        expect_agreement<encwire::enclosed_message_t, encwire::enclosed_message_tuple_t>(
            encwire_visit);
    }
    {
        SCOPED_TRACE("call_request_t");
        expect_agreement<encwire::call_request_t, encwire::call_request_tuple_t>(encwire_visit);
    }
    {
        SCOPED_TRACE("call_reply_t");
        expect_agreement<encwire::call_reply_t, encwire::call_reply_tuple_t>(encwire_visit);
    }
    {
        SCOPED_TRACE("common_session_params_t");
        expect_agreement<encbase::common_session_params_t, encbase::common_session_params_tuple_t>(
            encbase_visit);
    }
}

}  // namespace
