// encwire._encwire, the compiled half of the Python package `encwire`: the
// message types, their codec and JSON forms, and the client.
//
// A message's properties come from its member list (beside its struct),
// visited at compile time: each member gets a getter and a checking setter
// made for its type (bool, an integer of its width, the profile, an
// optional, a nested message, a byte string). The classes, encode, decode,
// to_json and from_json take the message types of the protocol's table
// (encwire/detail/messages.hpp). A member or a message type added in C++
// appears here with no edit; only a new member *type* needs one.

#include <pybind11/pybind11.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <encwire/async_client.hpp>
#include <encwire/client.hpp>
#include <encwire/detail/members.hpp>
#include <encwire/detail/messages.hpp>
#include <encwire/detail/wire_members.hpp>
#include <encwire/encwire.hpp>
#include <encwire/json.hpp>
#include <encwire/json_reader.hpp>
#include <encwire/ostream.hpp>
#include <encwire/protocol.hpp>
#include <encwire/tls_client.hpp>
#include <vexo/codec.hpp>
#include <vexo/network_error.hpp>
#include <vexo/parse_error.hpp>
#include <vexo/resolve.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace encwire_python {

using bytes_t = std::vector<std::uint8_t>;

template <class T, class = void>
inline constexpr bool in_table_v = false;
template <class T>
inline constexpr bool
    in_table_v<T, std::void_t<decltype(encwire::detail::message_row_t<T>::python_name)>> = true;

// The Python names of the message types (the table's) and of their nested
// parts; a member of one of these types is a nested message.
template <class T, class = void>
struct python_name_t {
    // A null name marks a type that is no message; is_message_v tests just that. A nested message
    // type without a specialisation falls through to the integer branch of python_type_text and
    // stops at its static_assert.
    static constexpr char const* value = nullptr;
};
template <class T>
struct python_name_t<T, std::enable_if_t<std::is_same_v<T, encbase::common_session_params_t>>> {
    static constexpr char const* value = "CommonSessionParams";
};
template <class T>
struct python_name_t<T, std::enable_if_t<std::is_same_v<T, encwire::enclosed_message_t>>> {
    static constexpr char const* value = "EnclosedMessage";
};
template <class T>
struct python_name_t<T, std::enable_if_t<in_table_v<T>>> {
    static constexpr char const* value = encwire::detail::message_row_t<T>::python_name;
};

template <class T>
inline constexpr bool is_message_v = python_name_t<T>::value != nullptr;

template <class T>
struct is_optional_t : std::false_type {};
template <class T>
struct is_optional_t<std::optional<T>> : std::true_type {};

using encwire::detail::visit_members;

// The member at `index` of the list, of type Member.
template <class Member, class Message>
auto& member_at(Message& value, std::size_t index) {
    using wanted_t = std::conditional_t<std::is_const_v<Message>, Member const, Member>;
    wanted_t* found = nullptr;
    std::size_t at = 0;
    visit_members(value, [&](char const*, auto& member) {
        // The visitor is compiled once for each member type. Without if constexpr the assignment
        // below would have to compile for the others too, and a pointer to them does not convert
        // to wanted_t*.
        if constexpr (std::is_same_v<std::remove_reference_t<decltype(member)>, wanted_t>) {
            if (at == index) {
                found = &member;
            }
        }
        // Members of other types are counted as well: the index is a position in the whole list,
        // as bind_message numbers it, not among members of type Member.
        ++at;
    });
    return *found;  // the index was taken from the same list
}

std::string type_name_of(py::handle value) {
    return py::str(py::type::handle_of(value).attr("__name__"));
}

// A bytes-like object's bytes, held for as long as this lives.
class buffer_view_t {
  public:
    buffer_view_t(py::handle object, std::string const& what) {
        // A str is refused before the buffer protocol is asked. PyBUF_SIMPLE wants one contiguous
        // run of bytes. When the constructor throws, the destructor does not run, so a view that
        // was never filled is not released.
        if (PyUnicode_Check(object.ptr()) ||
            PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) {
            // Drops Python's own exception from the failed call, so the TypeError with the path is
            // the one that remains.
            PyErr_Clear();
            throw py::type_error(what + ": expected bytes, got " + type_name_of(object));
        }
    }
    buffer_view_t(buffer_view_t const&) = delete;
    buffer_view_t& operator=(buffer_view_t const&) = delete;
    // Releasing touches the exporter's reference count, so a view must end with the interpreter
    // lock held, as it does in from_python and decode.
    ~buffer_view_t() { PyBuffer_Release(&view_); }

    std::uint8_t const* data() const { return static_cast<std::uint8_t const*>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

  private:
    Py_buffer view_{};
};

template <class T>
std::string range_text() {
    // For std::uint16_t this gives (0 to 65535). std::to_string takes even an 8-bit limit as a
    // number, not as a character.
    return "(" + std::to_string(std::numeric_limits<T>::min()) + " to " +
           std::to_string(std::numeric_limits<T>::max()) + ")";
}

// What a member of type T takes, for docstrings and TypeErrors.
template <class T>
std::string python_type_text() {
    // The order of the branches matters: bool is an integral type in C++, so it has to be caught
    // before the last branch. An optional std::uint16_t reads int (0 to 65535) or None.
    if constexpr (is_optional_t<T>::value) {
        return python_type_text<typename T::value_type>() + " or None";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "bool";
    } else if constexpr (std::is_same_v<T, encwire::profile_t>) {
        return "Profile";
    } else if constexpr (std::is_same_v<T, bytes_t>) {
        return "bytes";
    } else if constexpr (is_message_v<T>) {
        return python_name_t<T>::value;
    } else {
        static_assert(std::is_integral_v<T>,
                      "the Python module takes members of bool, integer, profile_t, optional, "
                      "byte vector and message types; add the new type to from_python/to_python");
        return "int " + range_text<T>();
    }
}

// A Python value as a member of type T, checked: TypeError for another
// type, ValueError for a number out of the member's range. `path` is
// "SessionParams.u16_value".
template <class T>
T from_python(py::handle value, std::string const& path) {
    if constexpr (is_optional_t<T>::value) {
        // None is accepted at this level alone; the inner call refuses it for the type it checks,
        // so a member that is not optional cannot be cleared with None.
        if (value.is_none()) {
            return std::nullopt;
        }
        return from_python<typename T::value_type>(value, path);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!PyBool_Check(value.ptr())) {
            throw py::type_error(path + ": expected bool, got " + type_name_of(value));
        }
        return value.ptr() == Py_True;
    } else if constexpr (std::is_same_v<T, encwire::profile_t>) {
        // A plain number is refused although profiles are numbers; Profile(7) passes, since it is
        // a Profile object, and is left to the decoder to refuse.
        if (!py::isinstance<encwire::profile_t>(value)) {
            throw py::type_error(path + ": expected encwire.Profile, got " + type_name_of(value));
        }
        return value.cast<encwire::profile_t>();
    } else if constexpr (std::is_same_v<T, bytes_t>) {
        buffer_view_t const bytes(value, path);
        return bytes_t(bytes.data(), bytes.data() + bytes.size());
    } else if constexpr (is_message_v<T>) {
        if (!py::isinstance<T>(value)) {
            throw py::type_error(path + ": expected encwire." + python_name_t<T>::value + ", got " +
                                 type_name_of(value));
        }
        // Returned by value: after params.common = c the two are separate, and later changes to c
        // do not reach params.
        return value.cast<T const&>();
    } else {
        // A bool is an int to Python, but never a number here.
        if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
            throw py::type_error(path + ": expected an integer " + range_text<T>() + ", got " +
                                 type_name_of(value));
        }
        // PyIndex_Check let through whatever has __index__, so an integer-like object works and a
        // float does not, not even 2.0. Calling __index__ runs Python code; if it raises, its
        // exception goes to the caller unchanged.
        auto const number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
        if (!number) {
            throw py::error_already_set();
        }
        int overflow = 0;
        long long const n = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        // -1 is both a legal value and the error mark, so PyErr_Occurred decides. A number too
        // large for long long also returns -1, but with overflow set and no exception.
        if (overflow == 0 && n == -1 && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        // The upper bound is compared as unsigned, and only for n > 0, because a negative n would
        // turn into a huge number there. For std::uint16_t, 70000 fails the upper test and -1 the
        // lower one, while 65535 passes.
        if (overflow != 0 || n < static_cast<long long>(std::numeric_limits<T>::min()) ||
            (n > 0 && static_cast<unsigned long long>(n) > std::numeric_limits<T>::max())) {
            // A number beyond 64 bits is not written out: it may be of any length.
            std::string const shown = overflow == 0  ? std::to_string(n)
                                      : overflow > 0 ? "a number above 2^63"
                                                     : "a number below -2^63";
            throw py::value_error(path + ": " + shown + " is out of range " + range_text<T>());
        }
        return static_cast<T>(n);
    }
}

template <class T>
py::object to_python(T const& value) {
    // There is no branch for nested messages: bind_message hands those out by reference instead of
    // coming here, and the integer branch would not take them. An optional is unwrapped and
    // converted as its inner type.
    if constexpr (is_optional_t<T>::value) {
        return value ? to_python(*value) : py::none();
    } else if constexpr (std::is_same_v<T, bool>) {
        return py::bool_(value);
    } else if constexpr (std::is_same_v<T, encwire::profile_t>) {
        return py::cast(value);
    } else if constexpr (std::is_same_v<T, bytes_t>) {
        return py::bytes(reinterpret_cast<char const*>(value.data()), value.size());
    } else {
        return py::int_(value);
    }
}

// Sets the member called `name` from a Python value; false when there is none.
template <class Message>
bool set_member(Message& message, std::string_view name, py::handle value) {
    bool found = false;
    visit_members(message, [&](char const* member_name, auto& member) {
        if (!found && name == member_name) {
            using member_t = std::remove_reference_t<decltype(member)>;
            // from_python returns before the assignment starts, so a value it refuses leaves the
            // member as it was. The path names class and member, such as SessionParams.u16_value.
            member = from_python<member_t>(
                value, std::string(python_name_t<Message>::value) + "." + member_name);
            found = true;
        }
    });
    return found;
}

// The class of a message: its members as properties, in list order, a
// constructor taking any of them by name, ==, and the C++ text form as repr.
template <class Message>
py::class_<Message> bind_message(py::module_& m, char const* doc) {
    py::class_<Message> cls(m, python_name_t<Message>::value, doc);
    cls.def(py::init([](py::kwargs const& kwargs) {
                Message message;
                // A keyword that fails abandons the local message, so Python does not get to see
                // an object with some of the keywords applied.
                for (auto const& [key, value] : kwargs) {
                    std::string const name = py::str(key);
                    if (!set_member(message, name, value)) {
                        throw py::type_error(std::string(python_name_t<Message>::value) +
                                             "() got an unexpected keyword argument '" + name +
                                             "'");
                    }
                }
                return message;
            }),
            "Any member may be given by name; the others take their defaults.");
    Message const defaults;
    std::size_t index = 0;
    visit_members(defaults, [&](char const* name, auto const& member) {
        using member_t = std::decay_t<decltype(member)>;
        // The accessors capture the position and not a pointer, because they must find the member
        // again in whichever object they are called on. member_at counts through the same list, so
        // the numbers agree.
        std::size_t const at = index++;
        std::string const path = std::string(python_name_t<Message>::value) + "." + name;
        std::string const member_doc = python_type_text<member_t>();
        if constexpr (is_message_v<member_t>) {
            // A view into this value, so that params.common.width = 3840 sets it.
            cls.def_property(
                name,
                py::cpp_function(
                    [at](Message& self) -> member_t& { return member_at<member_t>(self, at); },
                    py::return_value_policy::reference_internal),
                py::cpp_function([at, path](Message& self, py::handle value) {
                    // Assigns into the member in place. A view taken earlier with c =
                    // params.common refers to that same member and therefore shows the new values.
                    member_at<member_t>(self, at) = from_python<member_t>(value, path);
                }),
                member_doc.c_str());
        } else {
            // These getters build a new Python object from the value at each read; for a byte
            // string that is a copy, so nothing Python holds points into the message.
            cls.def_property(
                name,
                [at](Message const& self) { return to_python(member_at<member_t>(self, at)); },
                [at, path](Message& self, py::handle value) {
                    member_at<member_t>(self, at) = from_python<member_t>(value, path);
                },
                member_doc.c_str());
        }
    });
    // py::is_operator makes a comparison with another type return NotImplemented instead of
    // raising TypeError, so params == 3 is simply False.
    cls.def(
        "__eq__", [](Message const& a, Message const& b) { return a == b; }, py::is_operator());
    cls.def("__repr__", [](Message const& value) {
        std::ostringstream out;
        using encbase::operator<<;
        using encwire::operator<<;
        out << value;
        return out.str();
    });
    // A message holds its nested message, optionals and byte strings by value, so a C++ copy is
    // already a deep one and both methods do the same; __deepcopy__ takes Python's memo and
    // ignores it.
    cls.def("__copy__", [](Message const& value) { return Message(value); });
    cls.def("__deepcopy__", [](Message const& value, py::handle) { return Message(value); });
    py::list names;
    visit_members(defaults, [&names](char const* name, auto const&) { names.append(name); });
    // Lets a match statement take members by position, in list order; reordering the C++ list
    // therefore changes what such patterns mean.
    cls.attr("__match_args__") = py::tuple(names);
    cls.attr("members") = py::tuple(names);
    return cls;
}

// The service's rejection of a request, as Rejected.
class rejected_t : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// encwire.Client: one connection, one request at a time, plaintext or TLS.
// The connection is used with the interpreter lock released, so a lock of
// its own keeps two threads from using it at once.
class python_client_t {
  public:
    python_client_t(std::string const& host_port, std::chrono::milliseconds timeout,
                    encwire::retry_policy_t const& policy,
                    std::optional<encwire::tls_client_options_t> const& tls) {
        // The presence of tls decides which optional is filled, for good. An exception from the
        // TLS connection leaves the constructor, with no attempt at plaintext. This runs without
        // the interpreter lock, so it must not touch Python objects.
        if (tls) {
            tls_client_.emplace(host_port, *tls, timeout, policy);
            peer_ = vexo::to_string(tls_client_->peer());
        } else {
            client_.emplace(host_port, timeout, policy);
            peer_ = vexo::to_string(client_->peer());
        }
    }

    encwire::sample_headers_t request(encwire::session_params_t const& params, bool safe) {
        std::optional<encwire::reply_t> reply;
        {
            // A copy: another thread may change the Python object meanwhile.
            encwire::session_params_t const sent = params;
            // The interpreter lock goes first and the mutex is taken second. A thread that waited
            // for the mutex with the interpreter lock in hand would stop the other Python threads
            // for the length of someone else's request. At the end of the block they unwind in
            // reverse: mutex, then interpreter lock.
            py::gil_scoped_release const release;
            std::lock_guard<std::mutex> const lock(mutex_);
            auto const repeat = safe ? encwire::repeat_t::safe : encwire::repeat_t::unsafe;
            try {
                reply.emplace(tls_client_ ? tls_client_->request(sent, repeat)
                                          : client_->request(sent, repeat));
            } catch (...) {
                // The count is stored on failure too, and while the mutex is still held, since
                // attempts() reads the client that the next request will use.
                last_attempts_ = attempts();
                throw;
            }
            last_attempts_ = attempts();
        }
        if (!reply->ok()) {
            throw rejected_t(std::string(reply->text()));
        }
        return reply->headers();
    }

    // Taken at connection: a request connects again to the same peer, and
    // reading it needs no wait for a request in flight.
    std::string const& peer() const { return peer_; }
    // Relaxed order is enough: the number stands alone and no other data is published with it.
    unsigned int last_attempts() const { return last_attempts_.load(std::memory_order_relaxed); }

  private:
    unsigned int attempts() const {
        return tls_client_ ? tls_client_->last_attempts() : client_->last_attempts();
    }

    std::mutex mutex_;
    std::optional<encwire::client_t> client_;  // one of the two
    std::optional<encwire::tls_client_t> tls_client_;
    std::string peer_;
    // Read without the lock while another thread's request may write it.
    std::atomic<unsigned int> last_attempts_{0};
};

py::object error_object(std::exception_ptr const& error);

// Calls finished on the asynchronous client's thread, waiting for the event
// loop. That thread never takes the interpreter lock: it queues the outcome
// and, when the queue was empty, wakes the loop through an eventfd that the
// loop watches (loop.add_reader), so that a batch costs the loop one wake
// however many calls it holds.
class finished_calls_t {
  public:
    struct finished_t {
        std::uint64_t token;
        encwire::call_outcome_t outcome;
    };

    finished_calls_t() : descriptor_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (descriptor_ < 0) {
            throw std::system_error(errno, std::generic_category(), "encwire.AsyncClient: eventfd");
        }
    }
    finished_calls_t(finished_calls_t const&) = delete;
    finished_calls_t& operator=(finished_calls_t const&) = delete;
    ~finished_calls_t() { ::close(descriptor_); }

    int descriptor() const noexcept { return descriptor_; }

    // From the client's thread.
    void push(std::uint64_t token, encwire::call_outcome_t outcome) {
        bool first = false;
        {
            std::lock_guard<std::mutex> const lock(mutex_);
            first = finished_.empty();
            finished_.push_back(finished_t{token, std::move(outcome)});
        }
        if (first) {
            std::uint64_t const one = 1;
            // Fails only past 2^64 - 2 wakes unread.
            [[maybe_unused]] ssize_t const written = ::write(descriptor_, &one, sizeof one);
        }
    }

    // Swaps the calls finished so far into `batch` (empty). The descriptor
    // is read first: a call queued after that wakes the loop again.
    void take(std::vector<finished_t>& batch) {
        std::uint64_t wakes = 0;
        [[maybe_unused]] ssize_t const read = ::read(descriptor_, &wakes, sizeof wakes);
        std::lock_guard<std::mutex> const lock(mutex_);
        batch.swap(finished_);
    }

  private:
    int descriptor_;
    std::mutex mutex_;
    std::vector<finished_t> finished_;  // under mutex_
};

// encwire.AsyncClient's C++ half: the asynchronous client. A call's future
// waits in a slot, known to the client's thread only by its number; the
// loop's drain() settles the futures of the calls finished since the last
// one, with the interpreter lock it already holds. No thread per call.
class python_async_client_t {
  public:
    python_async_client_t(std::vector<vexo::endpoint_t> candidates,
                          encwire::async_client_options_t options)
        : client_(std::move(candidates), std::move(options)) {}
    python_async_client_t(python_async_client_t const&) = delete;
    python_async_client_t& operator=(python_async_client_t const&) = delete;
    // The futures still in their slots go with the client, unsettled: no
    // Python object refers to it, so no task awaits them.
    ~python_async_client_t() {
        try {
            py::gil_scoped_release const release;
            client_.close();
        } catch (...) {
            client_.close();  // without the lock to release: closed all the same
        }
    }

    // Sends `params`; `future` is settled by a later drain() with the
    // headers, or with the call's exception. The lock stays held: the
    // client's thread never waits for it, and request() never blocks.
    void start(encwire::session_params_t const& params, bool safe, py::object const& timeout,
               py::object future) {
        encwire::call_options_t options;
        options.repeat = safe ? encwire::repeat_t::safe : encwire::repeat_t::unsafe;
        if (!timeout.is_none()) {
            options.timeout = timeout_of(timeout.cast<double>(), "timeout");
        }
        std::uint64_t const token = occupy(std::move(future));
        try {
            client_.request(
                params,
                [finished = finished_.get(), token](encwire::call_outcome_t outcome) {
                    finished->push(token, std::move(outcome));
                },
                options);
        } catch (...) {
            vacate(token);
            throw;
        }
    }

    // Settles the futures of the calls finished since the last drain, on
    // the futures' loop; a future cancelled meanwhile is passed over.
    void drain() {
        finished_->take(batch_);
        // A settling that throws must strand neither its own future nor the
        // rest of the batch.
        for (auto& one : batch_) {
            py::object const future = vacate(one.token);
            try {
                settle(future, one.outcome);
            } catch (py::error_already_set& failed) {
                fail(future, [&failed] { return failed.value(); });
            } catch (std::exception const& failed) {
                fail(future, [&failed] {
                    return py::module_::import("builtins").attr("RuntimeError")(failed.what());
                });
            }
        }
        batch_.clear();
    }

    void close() {
        py::gil_scoped_release const release;
        client_.close();
    }

    int fileno() const noexcept { return finished_->descriptor(); }
    std::size_t outstanding() const { return client_.outstanding(); }
    // Futures not yet settled: calls outstanding, and finished ones that
    // wait for drain().
    std::size_t unsettled() const noexcept { return slots_.size() - free_.size(); }

  private:
    static std::chrono::milliseconds timeout_of(double seconds, char const* name);
    static py::object exception_class(char const* name);

    std::uint64_t occupy(py::object future) {
        if (free_.empty()) {
            slots_.push_back(std::move(future));
            return slots_.size() - 1;
        }
        std::uint64_t const token = free_.back();
        free_.pop_back();
        slots_[token] = std::move(future);
        return token;
    }
    py::object vacate(std::uint64_t token) {
        py::object future = std::move(slots_[token]);
        free_.push_back(token);
        return future;
    }

    void settle(py::object const& future, encwire::call_outcome_t const& outcome) {
        if (future.attr(done_)().cast<bool>()) {
            return;
        }
        if (outcome.error()) {
            future.attr(set_exception_)(error_object(outcome.error()));
        } else if (!outcome.get().ok()) {
            future.attr(set_exception_)(
                exception_class("Rejected")(std::string(outcome.get().text())));
        } else {
            future.attr(set_result_)(py::cast(outcome.get().headers()));
        }
    }

    // A call whose outcome could not be made into Python objects (no memory)
    // still ends, with the error that stopped it.
    template <class Error>
    void fail(py::object const& future, Error const& error) {
        try {
            if (!future.attr(done_)().cast<bool>()) {
                future.attr(set_exception_)(error());
            }
        } catch (py::error_already_set& failed) {
            failed.discard_as_unraisable("encwire.AsyncClient's completion");
        } catch (std::exception const&) {
            // Nothing left to tell it with.
        }
    }

    // Under the interpreter lock: the slots, their free list, the batch.
    std::vector<py::object> slots_;
    std::vector<std::uint64_t> free_;
    std::vector<finished_calls_t::finished_t> batch_;
    py::str const done_{"done"};
    py::str const set_result_{"set_result"};
    py::str const set_exception_{"set_exception"};
    // The client's completions write to finished_: declared after it, the
    // client is closed and gone first.
    std::unique_ptr<finished_calls_t> finished_ = std::make_unique<finished_calls_t>();
    encwire::async_client_t client_;
};

// Seconds as a float, rounded up to whole milliseconds; 0 waits forever,
// as for client_t, and so does a time longer than the clock counts. A
// negative time or NaN is refused, naming the argument `name`.
std::chrono::milliseconds timeout_of(double seconds, char const* name) {
    if (!(seconds >= 0)) {
        throw py::value_error(std::string(name) + ": " + std::to_string(seconds) +
                              " seconds; expected 0 or more");
    }
    double const milliseconds = std::ceil(seconds * 1000);
    if (!(milliseconds < static_cast<double>(std::chrono::milliseconds::max().count()))) {
        return std::chrono::milliseconds::max();
    }
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(milliseconds));
}

py::object exception_class(char const* name) {
    // Looked up by name at the time of raising; importing a module that is already loaded just
    // returns it. The name must be one that add_exceptions registers.
    return py::module_::import("encwire._encwire").attr(name);
}

[[noreturn]] void raise(char const* name, std::string const& text) {
    // Sets the Python error and throws error_already_set, which takes it along. From inside
    // translate, pybind11 passes that exception to the next translator, and its own one restores
    // the Python error.
    PyErr_SetString(exception_class(name).ptr(), text.c_str());
    throw py::error_already_set();
}

void translate(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (rejected_t const& e) {
        raise("Rejected", e.what());
    } catch (encwire::version_not_supported_error_t const& e) {
        raise("VersionNotSupported", e.what());
    } catch (encwire::malformed_request_error_t const& e) {
        raise("MalformedRequest", e.what());
    } catch (encwire::service_busy_error_t const& e) {
        raise("ServiceBusy", e.what());
    } catch (encwire::protocol_error_t const& e) {
        raise("ProtocolError", e.what());
    } catch (encwire::closed_without_reply_error_t const& e) {
        raise("ClosedWithoutReply", e.what());
    } catch (encwire::client_closed_error_t const& e) {
        raise("ClientClosed", e.what());
    } catch (vexo::parse_error_t const& e) {
        raise("ParseError", e.what());
    } catch (vexo::network_error_t const& e) {
        // OSError's (errno, text), so that e.errno is the cause, when the
        // cause is the system's; vexo's own causes have no errno.
        bool const timed_out = e.code() == std::errc::timed_out;
        bool const tls = dynamic_cast<encwire::tls_error_t const*>(&e) != nullptr;
        py::object const type = exception_class(timed_out ? "Timeout"
                                                : tls     ? "TlsError"
                                                          : "NetworkError");
        bool const system = e.code().category() == std::generic_category() ||
                            e.code().category() == std::system_category();
        py::object const value =
            system ? type(e.code().value(), e.what()) : type(py::none(), e.what());
        PyErr_SetObject(type.ptr(), value.ptr());
    }
}

std::chrono::milliseconds python_async_client_t::timeout_of(double seconds, char const* name) {
    return encwire_python::timeout_of(seconds, name);
}

py::object python_async_client_t::exception_class(char const* name) {
    return encwire_python::exception_class(name);
}

// The Python exception for a call's C++ error, as translate() raises it.
py::object error_object(std::exception_ptr const& error) {
    try {
        translate(error);
    } catch (py::error_already_set& raised) {
        return raised.value();
    } catch (std::exception const& other) {
        return py::module_::import("builtins").attr("RuntimeError")(other.what());
    }
    if (PyErr_Occurred() != nullptr) {
        py::error_already_set raised;
        return raised.value();
    }
    return py::module_::import("builtins").attr("RuntimeError")("encwire: an unknown failure");
}

// "encwire.SessionParams or encwire.SampleHeaders": the table's classes.
std::string message_classes() {
    std::string text;
    std::size_t at = 0;
    encwire::detail::for_each_message([&](auto tag) {
        using message_t = typename decltype(tag)::type;
        ++at;
        text += at == 1 ? "" : at == encwire::detail::message_count ? " or " : ", ";
        text += std::string("encwire.") + python_name_t<message_t>::value;
    });
    return text;
}

// Calls read(message_tag_t<T>()) for the message type that `type` names,
// and returns what it returns; TypeError for any other object.
template <class Read>
py::object with_message_type(py::handle type, char const* function, Read&& read) {
    py::object result;
    bool found = false;
    encwire::detail::for_each_message([&](auto tag) {
        using message_t = typename decltype(tag)::type;
        if (!found && type.is(py::type::of<message_t>())) {
            found = true;
            result = read(tag);
        }
    });
    if (!found) {
        throw py::type_error(std::string(function) + ": the type is " + message_classes() +
                             ", not " + std::string(py::str(py::repr(type))));
    }
    return result;
}

py::object decode(py::handle data, py::handle type) {
    return with_message_type(type, "decode", [&data](auto tag) {
        using message_t = typename decltype(tag)::type;
        buffer_view_t const bytes(data, "decode");
        // The codec's message, with the member named after the offset, as
        // the tool says it. The codec checks every length before it
        // allocates.
        try {
            return py::cast(vexo::decode<message_t>(bytes.data(), bytes.size()));
        } catch (vexo::parse_error_t const& error) {
            throw vexo::parse_error_t(encwire::detail::with_member<message_t>(
                error.what(), {bytes.data(), bytes.size()}));
        }
    });
}

template <class Message>
std::string to_json(Message const& value, py::handle indent) {
    int spaces = -1;  // one line
    if (!indent.is_none()) {
        // Using the member check for std::uint8_t limits the indent to 0 to 255 and refuses a
        // bool. An indent of 0 still breaks lines, without leading spaces; -1, for None, puts
        // everything on one line.
        spaces = from_python<std::uint8_t>(indent, "to_json: indent");
    }
    // ordered_json keeps members in the order they are inserted, where nlohmann::json would sort
    // them by name.
    nlohmann::ordered_json const json = value;
    return json.dump(spaces);
}

py::object from_json(std::string const& text, py::handle type) {
    // The library's reader, as the tool's: bounded by the message's size,
    // depth and counts before any tree is built.
    return with_message_type(type, "from_json", [&text](auto tag) {
        using message_t = typename decltype(tag)::type;
        return py::cast(encwire::parse_json(text, encwire::json_limits_of<message_t>)
                            .template get<message_t>());
    });
}

py::object add_exception(py::module_& m, char const* name, py::object const& bases,
                         char const* doc) {
    // The public package name goes into the class, so tracebacks show encwire.ParseError and not
    // the compiled module.
    std::string const qualified = std::string("encwire.") + name;
    PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr);
    if (type == nullptr) {
        throw py::error_already_set();
    }
    // PyErr_NewExceptionWithDoc returns a new reference, which result takes over; the module's
    // attribute holds its own. The object is returned so that later classes can name it as a base.
    auto result = py::reinterpret_steal<py::object>(type);
    m.attr(name) = result;
    return result;
}

void add_exceptions(py::module_& m) {
    auto const builtin = [](char const* name) {
        return py::module_::import("builtins").attr(name);
    };
    add_exception(m, "ParseError", py::make_tuple(builtin("ValueError")),
                  "Bytes or text that are no value of the type (the C++ vexo::parse_error_t).");
    py::object const network =
        add_exception(m, "NetworkError", py::make_tuple(builtin("OSError")),
                      "The connection failed: (errno, text), as vexo::network_error_t says.");
    add_exception(m, "Timeout", py::make_tuple(network, builtin("TimeoutError")),
                  "The request did not finish within the client's timeout.");
    add_exception(m, "TlsError", py::make_tuple(network),
                  "TLS failed: a certificate that does not verify or names another host, a "
                  "handshake refused by either side, files that do not load (OpenSSL's reason "
                  "in the text). Never retried.");
    add_exception(m, "ClosedWithoutReply", py::make_tuple(network),
                  "The service closed the connection after the request and before any byte of "
                  "its reply (a restart, a drain): whether it acted on the request is unknown. "
                  "Retried by Client for a request marked safe=True.");
    add_exception(m, "ProtocolError", py::make_tuple(builtin("Exception")),
                  "The service broke the protocol (a close inside a reply, a reply that is "
                  "none).");
    py::object const reply =
        add_exception(m, "ReplyError", py::make_tuple(builtin("Exception")),
                      "The service answered without headers; the text is the service's.");
    add_exception(m, "Rejected", py::make_tuple(reply), "The service rejected the session.");
    add_exception(m, "VersionNotSupported", py::make_tuple(reply),
                  "The service reads other versions of the request.");
    add_exception(m, "MalformedRequest", py::make_tuple(reply),
                  "The service could not read the request as a message.");
    add_exception(m, "ClientClosed", py::make_tuple(builtin("Exception")),
                  "The AsyncClient was closed before the call finished.");
    add_exception(m, "ServiceBusy", py::make_tuple(reply),
                  "The service was full and did not hand the request to its handler; Client "
                  "retries it, safe or not, while its retries last.");
    py::register_exception_translator(translate);
}

void add_profile(py::module_& m) {
    py::enum_<encwire::profile_t> profile(m, "Profile",
                                          "The HEVC profile; the values are general_profile_idc.");
    for (encwire::profile_t const value : encwire::all_profiles) {
        profile.value(encwire::to_string(value).c_str(), value);
    }
    // to_string's text: "MAIN10", or "unknown encwire::profile_t value 7"
    // for Profile(7), a number that is no profile (the wire refuses it).
    // Replaces pybind11's own, which would otherwise be tried first.
    profile.attr("__str__") =
        py::cpp_function([](encwire::profile_t value) { return encwire::to_string(value); },
                         py::is_method(profile), py::name("__str__"));
}

void add_messages(py::module_& m) {
    bind_message<encbase::common_session_params_t>(
        m, "The settings that every encoding session has, whatever the codec.");
    bind_message<encwire::enclosed_message_t>(
        m,
        "A whole message inside another (a call's request or reply): its header's fields, "
        "then its body.");
    encwire::detail::for_each_message([&m](auto tag) {
        using message_t = typename decltype(tag)::type;
        bind_message<message_t>(m, encwire::detail::message_row_t<message_t>::description);
    });
}

// encode, decode, to_json and from_json.
void add_codec_functions(py::module_& m) {
    bool first = true;
    encwire::detail::for_each_message([&](auto tag) {
        using message_t = typename decltype(tag)::type;
        char const* const encode_doc = first ? "The value's encoding (vexo::encode)." : "";
        char const* const json_doc =
            first ? "The JSON form, members in declaration order (as the encwire tool writes it)."
                  : "";
        first = false;
        m.def(
            "encode",
            [](message_t const& value) {
                bytes_t const wire = vexo::encode(value);
                return py::bytes(reinterpret_cast<char const*>(wire.data()), wire.size());
            },
            py::arg("value"), encode_doc);
        m.def("to_json", &to_json<message_t>, py::arg("value"), py::arg("indent") = py::none(),
              json_doc);
    });
    m.def("decode", &decode, py::arg("data"), py::arg("type"),
          "The value of `type` encoded in exactly `data` (vexo::decode); ParseError otherwise.");
    m.def("from_json", &from_json, py::arg("text"), py::arg("type"),
          "The value of `type` in JSON text, read strictly and within the tool's bounds.");
}

// A str argument, or none for None.
std::optional<std::string> optional_text(py::object const& arg) {
    if (arg.is_none()) {
        return std::nullopt;
    }
    return arg.cast<std::string>();
}

// Client's TLS arguments: none for plaintext, which takes none of them.
std::optional<encwire::tls_client_options_t> client_tls_of(py::object const& tls_ca_arg,
                                                           py::object const& tls_cert_arg,
                                                           py::object const& tls_key_arg,
                                                           py::object const& tls_server_name_arg) {
    auto const tls_ca = optional_text(tls_ca_arg);
    auto const tls_cert = optional_text(tls_cert_arg);
    auto const tls_key = optional_text(tls_key_arg);
    auto const tls_server_name = optional_text(tls_server_name_arg);
    std::optional<encwire::tls_client_options_t> tls;
    if (tls_ca) {
        tls.emplace();
        tls->ca_file = *tls_ca;
        tls->certificate_chain = tls_cert.value_or("");
        tls->private_key = tls_key.value_or("");
        tls->server_name = tls_server_name.value_or("");
        if (tls->ca_file.empty()) {
            throw py::value_error("tls_ca: an empty path; None for plaintext");
        }
        if (tls->certificate_chain.empty() != tls->private_key.empty()) {
            throw py::value_error("tls_cert and tls_key go together");
        }
    } else if (tls_cert || tls_key || tls_server_name) {
        throw py::value_error(
            "tls_cert, tls_key and tls_server_name need tls_ca; plaintext "
            "never takes them");
    }
    return tls;
}

// Client(host_port, *, timeout, retries, ...): the arguments checked, the
// connection made with the interpreter lock released.
std::unique_ptr<python_client_t> make_client(std::string const& host_port, double timeout,
                                             unsigned int retries, double backoff,
                                             double max_backoff, double deadline,
                                             py::object const& tls_ca_arg,
                                             py::object const& tls_cert_arg,
                                             py::object const& tls_key_arg,
                                             py::object const& tls_server_name_arg) {
    auto const tls = client_tls_of(tls_ca_arg, tls_cert_arg, tls_key_arg, tls_server_name_arg);
    // retries + 1 must not wrap to 0 attempts.
    if (retries > 1000) {
        throw py::value_error("retries: " + std::to_string(retries) + "; expected 0 to 1000");
    }
    encwire::retry_policy_t policy;
    policy.attempts = retries + 1;
    policy.initial_backoff = timeout_of(backoff, "backoff");
    policy.max_backoff = timeout_of(max_backoff, "max_backoff");
    policy.deadline = timeout_of(deadline, "deadline");
    std::chrono::milliseconds const limit = timeout_of(timeout, "timeout");
    py::gil_scoped_release const release;
    return std::make_unique<python_client_t>(host_port, limit, policy, tls);
}

// _AsyncClient(host_port, ...): Client's arguments and the pool's, checked.
std::unique_ptr<python_async_client_t> make_async_client(
    std::string const& host_port, double timeout, unsigned int retries, double backoff,
    double max_backoff, double deadline, py::object const& tls_ca_arg,
    py::object const& tls_cert_arg, py::object const& tls_key_arg,
    py::object const& tls_server_name_arg, std::size_t connections,
    std::size_t max_in_flight_per_connection, std::size_t max_outstanding) {
    auto const tls = client_tls_of(tls_ca_arg, tls_cert_arg, tls_key_arg, tls_server_name_arg);
    if (retries > 1000) {
        throw py::value_error("retries: " + std::to_string(retries) + "; expected 0 to 1000");
    }
    encwire::async_client_options_t options;
    options.retry.attempts = retries + 1;
    options.retry.initial_backoff = timeout_of(backoff, "backoff");
    options.retry.max_backoff = timeout_of(max_backoff, "max_backoff");
    options.retry.deadline = timeout_of(deadline, "deadline");
    options.timeout = timeout_of(timeout, "timeout");
    options.connections = connections;
    options.max_in_flight_per_connection = max_in_flight_per_connection;
    options.max_outstanding = max_outstanding;
    vexo::host_port_t const where = vexo::parse_host_port(host_port);
    if (tls) {
        options.connector = encwire::tls_connector(*tls, where.host);
    }
    std::vector<vexo::endpoint_t> candidates;
    {
        py::gil_scoped_release const release;
        candidates = vexo::resolve(where);
    }
    try {
        return std::make_unique<python_async_client_t>(std::move(candidates), std::move(options));
    } catch (std::invalid_argument const& error) {
        throw py::value_error(error.what());
    }
}

void add_async_client(py::module_& m) {
    py::class_<python_async_client_t>(m, "_AsyncClient",
                                      "The C++ asynchronous client under encwire.AsyncClient.")
        .def(py::init(&make_async_client), py::arg("host_port"), py::kw_only(),
             py::arg("timeout") = 30.0, py::arg("retries") = 0, py::arg("backoff") = 0.05,
             py::arg("max_backoff") = 2.0, py::arg("deadline") = 0.0,
             py::arg("tls_ca") = py::none(), py::arg("tls_cert") = py::none(),
             py::arg("tls_key") = py::none(), py::arg("tls_server_name") = py::none(),
             py::arg("connections") = 1, py::arg("max_in_flight_per_connection") = 32,
             py::arg("max_outstanding") = 4096)
        .def("start", &python_async_client_t::start, py::arg("params"), py::arg("safe"),
             py::arg("timeout"), py::arg("future"),
             "Sends the call; a later drain() settles `future` with its outcome.")
        .def("drain", &python_async_client_t::drain,
             "Settles the futures of the calls finished since the last drain; on their loop.")
        .def("fileno", &python_async_client_t::fileno,
             "An eventfd, readable while finished calls wait for drain().")
        .def("close", &python_async_client_t::close)
        .def_property_readonly("outstanding", &python_async_client_t::outstanding)
        .def_property_readonly("unsettled", &python_async_client_t::unsettled,
                               "Futures given to start() and not yet settled.");
}

void add_client(py::module_& m) {
    py::class_<python_client_t>(m, "Client",
                                "A blocking client of the service: one connection, one "
                                "request at a time; the interpreter lock is released while "
                                "it waits.")
        .def(py::init(&make_client), py::arg("host_port"), py::kw_only(), py::arg("timeout") = 30.0,
             py::arg("retries") = 0, py::arg("backoff") = 0.05, py::arg("max_backoff") = 2.0,
             py::arg("deadline") = 0.0, py::arg("tls_ca") = py::none(),
             py::arg("tls_cert") = py::none(), py::arg("tls_key") = py::none(),
             py::arg("tls_server_name") = py::none(),
             "Connects to \"host:port\" (\"[::1]:11265\" for IPv6) within `timeout` seconds "
             "(0: no timeout), which then bounds each attempt of a request. `retries`: attempts "
             "after the first, with jittered waits from `backoff` seconds doubling up to "
             "`max_backoff`, all within `deadline` seconds (0: no bound beyond the attempts). A "
             "connection refused or reset before the request left is always tried again; one "
             "that failed after it left only for request(..., safe=True). ValueError for "
             "retries that make no sense. `tls_ca` (a PEM file of the CAs to trust): TLS, "
             "the service's certificate checked against it and `tls_server_name` (default: "
             "the host); `tls_cert` and `tls_key`: a client certificate for a service that "
             "asks for one. TlsError when TLS fails.")
        .def("request", &python_client_t::request, py::arg("params"), py::kw_only(),
             py::arg("safe") = false,
             "The service's headers for the session; Rejected, VersionNotSupported, "
             "MalformedRequest, ServiceBusy, ProtocolError, ClosedWithoutReply, Timeout, TlsError "
             "or "
             "NetworkError otherwise. safe=True: the service's answer is a pure function of the "
             "request "
             "(as encwire serve's is), so the request may be sent again after it left and no "
             "reply came.")
        .def_property_readonly("last_attempts", &python_client_t::last_attempts,
                               "The attempts the last request took: 1 when the first served "
                               "it.")
        .def_property_readonly("peer", &python_client_t::peer,
                               "The address connected to, \"127.0.0.1:11265\".");
}

}  // namespace encwire_python

PYBIND11_MODULE(_encwire, m) {
    namespace ep = encwire_python;
    m.doc() = "The encwire protocol's messages, codec, JSON forms and client.";
    ep::add_exceptions(m);
    ep::add_profile(m);
    ep::add_messages(m);
    ep::add_codec_functions(m);
    ep::add_client(m);
    ep::add_async_client(m);
}
