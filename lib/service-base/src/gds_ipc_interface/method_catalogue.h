#pragma once
// The one list of the remotely callable methods of an interface: each entry
// ties a wire name to the member function the server calls. The server
// registers the list in its order (the order gives the method slots), and
// the client's typed caller finds its wire name and its parameter and result
// types through the same member pointer, so a method without an entry, or a
// client passing other types than the method takes, does not compile.
// Everything here is evaluated at compile time.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace gds_ipc_interface {

// One method of an interface: the member function and its wire name.
template <auto Member>
struct method_entry {
    static constexpr auto member = Member;
    std::string_view wire_name;
};

template <auto Member>
constexpr method_entry<Member> method(std::string_view wire_name) noexcept
{
    return {wire_name};
}

// Specialised for each remotely callable interface with
//   static constexpr auto methods = std::make_tuple(method<&I::m>("m"), ...);
template <class I>
struct method_catalogue;

// The parts of a member function type.
template <class M>
struct member_traits;
template <class R, class I, class... Args>
struct member_traits<R (I::*)(Args...)> {
    using interface = I;
    using result = R;
    using parameters = std::tuple<std::remove_cvref_t<Args>...>;
};

namespace catalogue_detail {

template <auto Member, class Tuple>
struct index_of;
template <auto Member, class... Entries>
struct index_of<Member, std::tuple<Entries...>> {
    static constexpr std::size_t count = (std::size_t{std::is_same_v<Entries, method_entry<Member>>} + ... + 0);
    static constexpr std::size_t value = [] {
        constexpr bool found[] = {std::is_same_v<Entries, method_entry<Member>>..., false};
        std::size_t i = 0;
        while (!found[i] && i < sizeof...(Entries))
            ++i;
        return i;
    }();
};

template <class Tuple, std::size_t... Index>
constexpr bool wire_names_unique(const Tuple& entries, std::index_sequence<Index...>)
{
    const std::string_view names[] = {std::get<Index>(entries).wire_name..., {}};
    for (std::size_t i = 0; i < sizeof...(Index); ++i)
        for (std::size_t j = i + 1; j < sizeof...(Index); ++j)
            if (names[i] == names[j])
                return false;
    return true;
}

template <class Tuple, std::size_t... Index>
constexpr bool members_unique(std::index_sequence<Index...>)
{
    return ((index_of<std::tuple_element_t<Index, Tuple>::member, Tuple>::count == 1) && ...);
}

} // namespace catalogue_detail

template <class I>
using catalogue_entries = std::remove_cvref_t<decltype(method_catalogue<I>::methods)>;

// The member has exactly one entry in its interface's catalogue.
template <auto Member>
concept catalogued = requires { method_catalogue<typename member_traits<decltype(Member)>::interface>::methods; }
                     && catalogue_detail::index_of<Member, catalogue_entries<typename member_traits<
                                                               decltype(Member)>::interface>>::count == 1;

template <auto Member>
    requires catalogued<Member>
constexpr std::string_view wire_name_of() noexcept
{
    using I = typename member_traits<decltype(Member)>::interface;
    constexpr std::size_t index = catalogue_detail::index_of<Member, catalogue_entries<I>>::value;
    return std::get<index>(method_catalogue<I>::methods).wire_name;
}

// A catalogue names each method once and each wire name once: a table
// lookup by name would otherwise reach only the first.
template <class I>
constexpr bool catalogue_well_formed() noexcept
{
    using entries = catalogue_entries<I>;
    constexpr auto sequence = std::make_index_sequence<std::tuple_size_v<entries>>{};
    return catalogue_detail::wire_names_unique(method_catalogue<I>::methods, sequence)
           && catalogue_detail::members_unique<entries>(sequence);
}

// What a client may pass for a parameter the server decodes as P: the type
// itself, or, for text, either owning or viewing text (same wire form).
template <class P, class A>
inline constexpr bool wire_compatible = std::is_same_v<P, A>;
template <>
inline constexpr bool wire_compatible<std::string, std::string_view> = true;
template <>
inline constexpr bool wire_compatible<std::string_view, std::string> = true;

template <class Parameters, class... CallerArgs>
struct arguments_match : std::false_type {};
template <class... P, class... A>
    requires(sizeof...(P) == sizeof...(A))
struct arguments_match<std::tuple<P...>, A...>
    : std::bool_constant<(wire_compatible<P, std::remove_cvref_t<A>> && ...)> {};

// The caller's argument types are those the server decodes, in order.
template <auto Member, class... CallerArgs>
concept takes_arguments =
    arguments_match<typename member_traits<decltype(Member)>::parameters, CallerArgs...>::value;

} // namespace gds_ipc_interface
