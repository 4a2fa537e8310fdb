# trelvix_proto_library(<target> PROTOS <a.proto>... [SOURCES <hand-written .cc>...]
#                       [DEPS <targets>...])
#
# Compiles each schema with protoc and protoc-gen-trelvix into <build>/<path>/<name>.pb.{h,cc}
# and builds them, with the hand-written SOURCES, into the static library <target>. Schemas
# import each other by their path from the repository root and the options as
# "trelvix/options.proto". Generated headers are included as "<path>/<name>.pb.h".
function(trelvix_proto_library target)
  cmake_parse_arguments(P "" "" "PROTOS;SOURCES;DEPS" ${ARGN})
  set(_srcs)
  set(_all_protos)
  foreach(proto IN LISTS P_PROTOS)
    get_filename_component(_abs ${proto} ABSOLUTE)
    list(APPEND _all_protos ${_abs})
  endforeach()
  foreach(_abs IN LISTS _all_protos)
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_abs})
    string(REGEX REPLACE "\\.proto$" "" _stem ${_rel})
    set(_h ${CMAKE_BINARY_DIR}/${_stem}.pb.h)
    set(_cc ${CMAKE_BINARY_DIR}/${_stem}.pb.cc)
    add_custom_command(
      OUTPUT ${_h} ${_cc}
      COMMAND protobuf::protoc
        --plugin=protoc-gen-trelvix=$<TARGET_FILE:protoc-gen-trelvix>
        --trelvix_out=${CMAKE_BINARY_DIR}
        -I${CMAKE_SOURCE_DIR} -I${TRELVIX_PROTO_OPTIONS_DIR}
        ${_rel}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      DEPENDS ${_abs} ${_all_protos} protoc-gen-trelvix
        ${TRELVIX_PROTO_OPTIONS_DIR}/trelvix/options.proto
      COMMENT "protoc-gen-trelvix ${_rel}")
    list(APPEND _srcs ${_cc})
  endforeach()
  add_library(${target} STATIC ${_srcs} ${P_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC trelvix_proto trelvix_json trelvix_reflect ${P_DEPS})
endfunction()
