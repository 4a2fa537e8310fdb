# trelvix_proto_library(<target> PROTOS <a.proto>... [SOURCES <hand-written .cc>...]
#                       [DEPS <targets>...] [PARTS <a.proto> <n>...])
#
# Compiles each schema with protoc and protoc-gen-trelvix into <build>/<path>/<name>.pb.{h,cc}
# and builds them, with the hand-written SOURCES, into the library <target> (static unless
# BUILD_SHARED_LIBS is set). Schemas import each other by their path from the repository root
# and the options as "trelvix/options.proto". Generated headers are included as "<path>/<name>.pb.h"; the field
# tables, which only units running the engines over the messages need, as
# "<path>/<name>.pb.def.h".
# PARTS compiles the named schema's message code in <n> units instead of one
# (<name>.pb.cc, <name>.pb.1.cc, ...), for schemas too large to compile quickly in one.
function(trelvix_proto_library target)
  cmake_parse_arguments(P "" "" "PROTOS;SOURCES;DEPS;PARTS" ${ARGN})
  set(_srcs)
  set(_all_protos)
  foreach(proto IN LISTS P_PROTOS)
    get_filename_component(_abs ${proto} ABSOLUTE)
    list(APPEND _all_protos ${_abs})
  endforeach()
  foreach(_abs IN LISTS _all_protos)
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_abs})
    string(REGEX REPLACE "\\.proto$" "" _stem ${_rel})
    set(_h ${CMAKE_BINARY_DIR}/${_stem}.pb.h ${CMAKE_BINARY_DIR}/${_stem}.pb.def.h)
    set(_cc ${CMAKE_BINARY_DIR}/${_stem}.pb.cc)
    get_filename_component(_name ${_abs} NAME)
    list(FIND P_PARTS ${_name} _at)
    set(_parts 1)
    if(_at GREATER -1)
      math(EXPR _at "${_at} + 1")
      list(GET P_PARTS ${_at} _parts)
    endif()
    if(_parts GREATER 1)
      math(EXPR _last "${_parts} - 1")
      foreach(_i RANGE 1 ${_last})
        list(APPEND _cc ${CMAKE_BINARY_DIR}/${_stem}.pb.${_i}.cc)
      endforeach()
    endif()
    add_custom_command(
      OUTPUT ${_h} ${_cc}
      COMMAND protobuf::protoc
        --plugin=protoc-gen-trelvix=$<TARGET_FILE:protoc-gen-trelvix>
        --trelvix_out=parts=${_parts}:${CMAKE_BINARY_DIR}
        -I${CMAKE_SOURCE_DIR} -I${TRELVIX_PROTO_OPTIONS_DIR}
        ${_rel}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      DEPENDS ${_abs} ${_all_protos} protoc-gen-trelvix
        ${TRELVIX_PROTO_OPTIONS_DIR}/trelvix/options.proto
      COMMENT "protoc-gen-trelvix ${_rel}")
    list(APPEND _srcs ${_cc})
  endforeach()
  # Line tables are enough to debug the generated code and its engine instances, and full
  # debug information of them costs a third of their compile time.
  set_source_files_properties(${_srcs} PROPERTIES COMPILE_OPTIONS "${TRELVIX_GENERATED_FLAGS}")
  add_library(${target} ${_srcs} ${P_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC trelvix_message ${P_DEPS})
endfunction()
