# Generates the pixel-format name table from the data files at configure
# time, so that no value is ever transcribed by hand:
#   pfnc-names.txt         the formats the system names, one per line
#   pfnc-values.tsv        the PFNC value list (name, value)
#   pfnc-legacy-values.tsv values of the GigE Vision "Packed" formats that
#                          the PFNC list no longer carries
# The result is ${out_dir}/genicam_generator/pfnc_table.inc, one
# "{value, "name"}," line per named format.
function(brumo_generate_pfnc_table data_dir out_dir)
    set(sources "${data_dir}/pfnc-values.tsv" "${data_dir}/pfnc-legacy-values.tsv")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sources} "${data_dir}/pfnc-names.txt")
    foreach(source IN LISTS sources)
        file(STRINGS "${source}" rows)
        foreach(row IN LISTS rows)
            if(row MATCHES "^([A-Za-z0-9_]+)\t(0x[0-9A-Fa-f]+)$")
                set(value_of_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
            endif()
        endforeach()
    endforeach()
    file(STRINGS "${data_dir}/pfnc-names.txt" names)
    set(table "")
    foreach(name IN LISTS names)
        if(NOT DEFINED value_of_${name})
            message(FATAL_ERROR "pixel format ${name} has no value in ${sources}")
        endif()
        string(APPEND table "{${value_of_${name}}u, \"${name}\"},\n")
    endforeach()
    file(CONFIGURE OUTPUT "${out_dir}/genicam_generator/pfnc_table.inc" CONTENT "${table}" @ONLY)
endfunction()
