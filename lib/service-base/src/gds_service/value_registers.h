#pragma once
// 4-byte registers of a document under construction whose value is a
// caller's variable: a client's write stores the value and then calls the
// change function (may be empty); a read returns the variable. The variable
// must outlive the finished document. Each returns the stored node.
#include <cstdint>
#include <functional>
#include <string>

#include "genicam_generator/document_registry_generator.h"
#include "genicam_generator/node_records.h"

namespace gds_service {

// A FloatReg of that Name, RW, every other field empty.
genicam_gen::FloatReg& add_float_value_register(genicam_gen::document_registry_generator& generator, std::string name,
                                                float* value, std::function<void()> on_change = {});
genicam_gen::FloatReg& add_float_value_register(genicam_gen::document_registry_generator& generator,
                                                genicam_gen::FloatReg node, float* value,
                                                std::function<void()> on_change = {});
// Signed unless the record states a Sign.
genicam_gen::IntReg& add_int32_value_register(genicam_gen::document_registry_generator& generator,
                                              genicam_gen::IntReg node, std::int32_t* value,
                                              std::function<void()> on_change = {});
// An IntReg of that Name, Unsigned.
genicam_gen::IntReg& add_uint32_value_register(genicam_gen::document_registry_generator& generator, std::string name,
                                               std::uint32_t* value, std::function<void()> on_change = {});

} // namespace gds_service
