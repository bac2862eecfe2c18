#pragma once
// Which standard category a feature of a generated device document hangs
// below, and the category node of a given name in a document under
// construction. The table follows the GenICam SFNC category names; it is
// constant and may be searched from any thread.
#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace gds_service {
class device_document_builder;
}
namespace genicam_gen {
struct Category;
}

namespace v4l2drv {

struct sfnc_category_row {
    std::string_view category;
    std::span<const std::string_view> members;  // features or sub-categories, in order
};

// No name stands in two rows. "Root" lists "ImageFormat", not
// "ImageFormatControl", and does not list "Lens".
extern const std::array<sfnc_category_row, 15> sfnc_category_table;

// The category of the first row that lists the feature (exact, case-sensitive);
// driver_status::not_implemented when no row does.
std::expected<std::string, std::error_code> find_sfnc_category(std::string_view feature);

// The Category of that name in the builder's document: "Root" is the root;
// a name the builder knows answers its Category (taken over from the
// camera's document when only that has it), null when the node is of
// another kind; otherwise a copy of the standard category with an empty
// feature list, or, for a name the standard does not know, a new plain
// Category, listed under Root. The builder owns the node.
genicam_gen::Category* get_category(std::string_view name, gds_service::device_document_builder& builder);

} // namespace v4l2drv
