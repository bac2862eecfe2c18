#pragma once
// Turns a pointer to an operation of a service interface into an invoker of
// the function table. The invoker decodes every parameter before it calls
// the operation, so an object never sees a partial call; it appends the
// encoded result, and registers a returned service object on the calling
// connection so that the object travels as its 64-bit id.
//
// The call context's object must point to the interface itself: objects are
// registered as std::shared_ptr<I> converted to void, never as a derived type.
// Invokers keep no state and run on any executor thread.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include "gds_ipc_interface/method_catalogue.h"
#include "ipc_rpc/rpc_call_context.h"
#include "ipc_rpc/rpc_error.h"
#include "ipc_rpc/rpc_function_registrar.h"
#include "ipc_rpc/value_codec.h"

namespace gds_ipc_interface {

// A remotely callable interface names itself with the string its methods are
// keyed by in the function table.
template <class I>
concept service_interface = requires {
    { I::type_name } -> std::convertible_to<std::string_view>;
};

namespace impl {

template <class T>
inline constexpr bool is_object_result = false;
template <service_interface I>
inline constexpr bool is_object_result<std::shared_ptr<I>> = true;

template <class T>
inline constexpr bool is_expected_object_result = false;
template <service_interface I>
inline constexpr bool is_expected_object_result<std::expected<std::shared_ptr<I>, std::error_code>> = true;

// Views point into the received block and live as long as the call.
template <class T>
bool decode_parameter(ipc_rpc::value_reader& in, T& value)
{
    if constexpr (std::is_same_v<T, std::string_view>) {
        std::span<const std::byte> raw;
        if (!in.get_sized(raw))
            return false;
        value = std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size());
        return true;
    } else if constexpr (std::is_same_v<T, std::span<const std::byte>>)
        return in.get_sized(value);
    else
        return ipc_rpc::decode_value(in, value);
}

// In declaration order; stops at the first parameter that does not fit.
template <class Tuple, std::size_t... Index>
bool decode_parameters(ipc_rpc::value_reader& in, Tuple& parameters, std::index_sequence<Index...>)
{
    return (decode_parameter(in, std::get<Index>(parameters)) && ...);
}

// Registers a service object handed to the client and answers its id. A
// failure is thrown as the status of the call.
template <service_interface I>
std::uint64_t register_returned_object(ipc_rpc::rpc_call_context& context, std::shared_ptr<I> object)
{
    if (!object)
        throw ipc_rpc::status{ipc_rpc::rpc_error::null_registration};
    if (context.connection == nullptr)
        throw ipc_rpc::status{ipc_rpc::rpc_error::connection_closed};
    // Converting from shared_ptr<I> makes the stored pointer the I subobject,
    // which is what the invokers of I's methods cast it back to.
    const auto id =
        context.connection->register_object(I::type_name, std::shared_ptr<void>(std::move(object)), {});
    if (!id)
        throw ipc_rpc::status{id.error().value() != 0 ? id.error().value()
                                                      : ipc_rpc::rpc_error::null_registration};
    return *id;
}

// Appends the encoded result. A value the encoding cannot represent (a
// failed expected holding the success code, a count past 32 bits) would be
// read by the client as something else; the call fails instead and nothing
// of the result stays in the block.
template <class R>
void append_result(ipc_rpc::rpc_call_context& context, R&& result)
{
    using T = std::remove_cvref_t<R>;
    const std::size_t start = context.result.size();
    // Room for an id answer before the object is registered: once registered,
    // a failure to append would leave an object the client never learns of.
    context.result.reserve(start + 16);
    ipc_rpc::value_writer out(context.result);
    if constexpr (is_object_result<T>) {
        out.put_int(register_returned_object(context, std::move(result)));
    } else if constexpr (is_expected_object_result<T>) {
        if (result.has_value()) {
            const std::uint64_t id = register_returned_object(context, std::move(*result));
            out.put_int(std::int64_t{0});
            out.put_int(id);
        } else
            ipc_rpc::encode_value(
                out, std::expected<std::uint64_t, std::error_code>(std::unexpected(result.error())));
    } else
        ipc_rpc::encode_value(out, result);
    if (!out.ok()) {
        context.result.resize(start);
        throw ipc_rpc::status{ipc_rpc::rpc_error::bad_return_value};
    }
}

} // namespace impl

// The function object behind one method of the table. It holds only the
// member pointer, so it fits std::function's in-place storage.
template <service_interface I, class R, class... Args>
class method_invoker {
public:
    using method_type = R (I::*)(Args...);

    explicit constexpr method_invoker(method_type method) noexcept : m_method(method) {}

    // Status 20 when a parameter does not fit the remaining bytes (the method
    // is not called); bytes after the last parameter are ignored. Errors of
    // the method itself travel inside its result.
    ipc_rpc::status operator()(ipc_rpc::rpc_call_context& context) const
    {
        auto* target = static_cast<I*>(context.object);
        if (target == nullptr)
            throw ipc_rpc::status{ipc_rpc::rpc_error::object_not_found};
        std::tuple<std::remove_cvref_t<Args>...> arguments;
        if (!impl::decode_parameters(context.parameters, arguments, std::index_sequence_for<Args...>{}))
            throw ipc_rpc::status{ipc_rpc::rpc_error::bad_parameter};
        const auto call = [&](auto&... argument) -> R { return (target->*m_method)(std::move(argument)...); };
        if constexpr (std::is_void_v<R>)
            std::apply(call, arguments);
        else
            impl::append_result(context, std::apply(call, arguments));
        return {};
    }

private:
    method_type m_method;
};

// Adds a method of I to the function table under (I::type_name, method_name).
// `duplicate_function_name` when I already has a method of that name.
template <service_interface I, class R, class... Args>
std::error_code register_method(ipc_rpc::rpc_function_registrar& registrar, std::string_view method_name,
                                R (I::*method)(Args...))
{
    using invoker = method_invoker<I, R, Args...>;
    static_assert(std::is_trivially_copyable_v<invoker> && sizeof(invoker) <= 2 * sizeof(void*),
                  "an invoker must fit std::function's in-place storage");
    return registrar.add_method(I::type_name, method_name, invoker(method));
}

// Adds every method of I's catalogue, in the catalogue's order, which gives
// the methods their slots. Each add's error is that of register_method.
template <service_interface I>
void register_catalogue(ipc_rpc::rpc_function_registrar& registrar)
{
    std::apply([&](const auto&... entry) { (register_method(registrar, entry.wire_name, entry.member), ...); },
               method_catalogue<I>::methods);
}

} // namespace gds_ipc_interface
