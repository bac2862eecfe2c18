# The allowed include directions between the folders of lib/ and src/, and
# the check that keeps them: every `#include "..."` of a source there must
# name its own folder or one of the folders its layer may use.
#
#   cmake -DTOP=<source tree> -P cmake/check_include_layers.cmake
#
# fails naming each file and its forbidden include. ctest runs it
# (tests/CMakeLists.txt), so CI does.
#
# The layers below go from the bottom up. A layer may use the layers named
# after USES, and everything those may use; a layer can only name layers
# declared before it, so the order has no cycle. A folder belongs to the
# layer that names the longest matching folder; an include to the layer that
# names the longest matching include prefix (includes are rooted at the
# folder's parent). Includes that match no layer (the standard library,
# third-party headers, generated files) are not checked.

cmake_minimum_required(VERSION 3.25)

# layer(<name> FOLDERS <folder>... INCLUDES <prefix>... [USES <layer>...])
macro(layer name)
    cmake_parse_arguments(layer_arg "" "" "FOLDERS;INCLUDES;USES" ${ARGN})
    set(allowed ${name})
    foreach(used IN LISTS layer_arg_USES)
        if(NOT used IN_LIST layer_names)
            message(FATAL_ERROR "layer ${name} uses ${used}, which is not declared below it")
        endif()
        list(APPEND allowed ${layer_allows_${used}})
    endforeach()
    list(REMOVE_DUPLICATES allowed)
    set(layer_allows_${name} ${allowed})
    list(APPEND layer_names ${name})
    foreach(folder IN LISTS layer_arg_FOLDERS)
        list(APPEND layer_folders "${folder}/")
        set("layer_of_folder_${folder}/" ${name})
    endforeach()
    foreach(prefix IN LISTS layer_arg_INCLUDES)
        list(APPEND layer_includes "${prefix}/")
        set("layer_of_include_${prefix}/" ${name})
    endforeach()
endmacro()

set(service_base lib/service-base/src)
set(gentl_base lib/service-base/libs/gentl_base)

# What the service and the producer share: plain records over the standard library.
layer(gds_shared FOLDERS ${service_base}/gds_shared INCLUDES gds_shared)
layer(genicam_parser FOLDERS ${gentl_base}/lib/genicam_lib/src/genicam_parser INCLUDES genicam_parser)
layer(gds_helper FOLDERS ${service_base}/gds_helper INCLUDES gds_helper USES gds_shared genicam_parser)

layer(ipc_rpc FOLDERS ${service_base}/ipc_rpc INCLUDES ipc_rpc USES gds_helper)
layer(ipc_rpc_server FOLDERS ${service_base}/ipc_rpc/server INCLUDES ipc_rpc/server USES ipc_rpc)
layer(ipc_rpc_client FOLDERS ${service_base}/ipc_rpc/client INCLUDES ipc_rpc/client USES ipc_rpc)
layer(gds_ipc_interface FOLDERS ${service_base}/gds_ipc_interface INCLUDES gds_ipc_interface USES ipc_rpc)
layer(gds_ipc_interface_service FOLDERS ${service_base}/gds_ipc_interface/service
      INCLUDES gds_ipc_interface/service USES gds_ipc_interface)
layer(gds_ipc_interface_client FOLDERS ${service_base}/gds_ipc_interface/client
      INCLUDES gds_ipc_interface/client USES gds_ipc_interface ipc_rpc_client)

# The GenICam document generator and the fix-up over it.
layer(genicam_generator FOLDERS ${service_base}/genicam_generator INCLUDES genicam_generator USES genicam_parser)
layer(genicam_fixup FOLDERS ${service_base}/genicam_fixup INCLUDES genicam_fixup USES genicam_generator gds_helper)

# The image pipeline: image core, kernels, the profiler, the auto functions,
# and the pipeline runtime over all of them.
layer(image_core FOLDERS lib/image_pipeline/img INCLUDES image_pipeline/img)
layer(image_kernels FOLDERS lib/image_pipeline/kernels INCLUDES image_pipeline/kernels USES image_core)
layer(image_profiler FOLDERS lib/image_pipeline/profiler INCLUDES image_pipeline/profiler)
layer(image_auto FOLDERS lib/image_pipeline/auto INCLUDES image_pipeline/auto USES image_kernels image_profiler)
layer(image_pipeline FOLDERS lib/image_pipeline/pipe INCLUDES image_pipeline/pipe USES image_auto gds_helper)

# The GenTL producer model builds its module documents with the generator and
# the fix-up: the generator sits below it, although its folder is nested
# deeper under lib/service-base/.
layer(gentl_producer FOLDERS ${gentl_base}/src/gentl_producer INCLUDES gentl_producer USES genicam_fixup gds_helper)

# The two deliverables' sides: neither includes the other.
layer(gds_gentl_producer FOLDERS ${service_base}/gds_gentl_producer INCLUDES gds_gentl_producer
      USES gentl_producer gds_ipc_interface_client image_pipeline)
layer(v4l2drv_gentl_producer FOLDERS src/v4l2drv_gentl_producer INCLUDES v4l2drv_gentl_producer
      USES gds_gentl_producer)
layer(gds_service FOLDERS ${service_base}/gds_service INCLUDES gds_service
      USES gds_ipc_interface_service ipc_rpc_server genicam_fixup)
layer(v4l2_device FOLDERS src/v4l2_device INCLUDES v4l2_device USES gds_service)
layer(v4l2drv_service FOLDERS src/v4l2drv_service INCLUDES v4l2drv_service USES v4l2_device)

# longest_prefix(<out> <text> <prefix list>): the longest prefix of text in
# the list, or empty.
function(longest_prefix out text prefixes)
    set(best "")
    string(LENGTH "${best}" best_length)
    foreach(prefix IN LISTS prefixes)
        string(FIND "${text}" "${prefix}" at)
        string(LENGTH "${prefix}" length)
        if(at EQUAL 0 AND length GREATER best_length)
            set(best "${prefix}")
            set(best_length ${length})
        endif()
    endforeach()
    set(${out} "${best}" PARENT_SCOPE)
endfunction()

if(NOT DEFINED TOP)
    message(FATAL_ERROR "usage: cmake -DTOP=<source tree> -P check_include_layers.cmake")
endif()
file(GLOB_RECURSE sources RELATIVE "${TOP}" "${TOP}/lib/*.h" "${TOP}/lib/*.cpp" "${TOP}/lib/*.inc"
     "${TOP}/src/*.h" "${TOP}/src/*.cpp" "${TOP}/src/*.inc")
list(SORT sources)
set(faults 0)
foreach(source IN LISTS sources)
    longest_prefix(folder "${source}" "${layer_folders}")
    if(NOT folder)
        message("${source}: in no layer; add its folder to cmake/check_include_layers.cmake")
        math(EXPR faults "${faults} + 1")
        continue()
    endif()
    set(own "${layer_of_folder_${folder}}")
    file(STRINGS "${TOP}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
        longest_prefix(prefix "${included}" "${layer_includes}")
        if(NOT prefix)
            continue()
        endif()
        set(target "${layer_of_include_${prefix}}")
        if(NOT target IN_LIST layer_allows_${own})
            message("${source}: includes \"${included}\": layer ${own} may not use ${target}")
            math(EXPR faults "${faults} + 1")
        endif()
    endforeach()
endforeach()
list(LENGTH sources count)
if(faults GREATER 0)
    message(FATAL_ERROR "include layers: ${faults} faults in ${count} files")
endif()
message(STATUS "include layers: ${count} files, no include against the layers")
