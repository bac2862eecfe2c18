/*
 * Allocates the empty function table at construction and frees it with its owner.
 */
#include "ipc_rpc/impl/object_function_table_root.h"

namespace ipc_rpc::impl {

object_function_table_root::object_function_table_root() : m_table(std::make_unique<function_table>()) {}

object_function_table_root::~object_function_table_root() = default;

} // namespace ipc_rpc::impl
