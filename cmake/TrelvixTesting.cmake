include(GoogleTest)

# Every test source parses the GoogleTest and GoogleMock headers, about a second each; one
# precompiled header, built once with the tests' flags, is reused by all of them. Through a
# compiler cache it stays off: the cache would need extra settings to accept it and already
# saves the parsing on a second build.
set(_pch_default ON)
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache|sccache")
  set(_pch_default OFF)
endif()
option(TRELVIX_TEST_PCH "Precompile the test framework headers once for all tests" ${_pch_default})
set(TRELVIX_TEST_PCH_WARNINGS)
if(TRELVIX_TEST_PCH)
  # g++ 12 keeps no header's `#pragma GCC diagnostic` in a precompiled header. libstdc++'s
  # char_traits.h turns these three off around its own copies, because inlined at -O2 and
  # above they are reported with impossible sizes; through the header they come back in every
  # test that copies a std::string. Turned off for the tests, as the header does, only when
  # they are built with it, so that a build without it (a compiler cache) still reports them.
  set(TRELVIX_TEST_PCH_WARNINGS
    "$<$<CXX_COMPILER_ID:GNU>:-Wno-stringop-overflow;-Wno-stringop-overread;-Wno-array-bounds>")
  # An executable, so that its flags (-fPIE) are the tests' own.
  add_executable(trelvix_test_pch ${CMAKE_CURRENT_LIST_DIR}/test_pch_main.cc)
  target_compile_options(trelvix_test_pch PRIVATE
    ${TRELVIX_TEST_FLAGS} ${TRELVIX_TEST_WARNINGS} ${TRELVIX_TEST_PCH_WARNINGS})
  target_link_libraries(trelvix_test_pch PRIVATE GTest::gmock GTest::gtest Threads::Threads)
  target_precompile_headers(trelvix_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
endif()

# trelvix_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# Builds one GoogleTest binary and registers each of its tests with CTest.
function(trelvix_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE
    ${TRELVIX_TEST_FLAGS} ${TRELVIX_TEST_WARNINGS} ${TRELVIX_TEST_PCH_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(TRELVIX_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM trelvix_test_pch)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS "${T_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()
