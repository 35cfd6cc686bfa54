# Flags every target shares, and the helpers that declare libraries and tests.

add_library(tavi_common INTERFACE)
target_compile_features(tavi_common INTERFACE cxx_std_20)
target_compile_definitions(tavi_common INTERFACE
  QT_NO_KEYWORDS
  QT_NO_CAST_FROM_ASCII
  QT_NO_CAST_TO_ASCII
  QT_NO_CAST_FROM_BYTEARRAY
  QT_NO_URL_CAST_FROM_STRING
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
  QT_NO_FOREACH
  QT_USE_QSTRINGBUILDER
  QT_STRICT_ITERATORS
  QT_DISABLE_DEPRECATED_BEFORE=0x060400)
# Aggregates are built naming only the fields that matter ({.accessToken = token}): the
# others are value-initialised on purpose, which -Wextra would report at every such call.
target_compile_options(tavi_common INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# A base without a virtual destructor, an override that hides its siblings, a C cast and
# a name that hides another are each a bug often enough to be errors in CI.
target_compile_options(tavi_common INTERFACE -Wnon-virtual-dtor -Woverloaded-virtual -Wold-style-cast -Wshadow)
# __FILE__ and debug paths name files relative to the checkout, wherever it lies.
target_compile_options(tavi_common INTERFACE -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
# -pthread for everyone, not only for the targets whose pkg-config libraries ask for it:
# it defines a macro the system headers read, and the shared precompiled header below
# (TaviBuildSpeed.cmake) is only usable by compiles that define the same macros.
target_compile_options(tavi_common INTERFACE -pthread)
target_link_options(tavi_common INTERFACE -pthread)
target_link_libraries(tavi_common INTERFACE Qt6::Core)
if(DEFINED ENV{CI})
  # CI never debugs what it builds: without debug info, compiles, links and the compiler
  # cache are cheaper. Builds for people keep theirs.
  target_compile_options(tavi_common INTERFACE -Werror -g0)
endif()
target_include_directories(tavi_common INTERFACE ${PROJECT_SOURCE_DIR})

# TAVI_SANITIZE=address,undefined (or thread) builds everything with those sanitizers;
# a finding ends the program, so a test that meets one fails.
set(TAVI_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread; empty for none")
if(TAVI_SANITIZE)
  # The sanitizers' instrumentation makes g++ 12 see uninitialized reads in Qt's and the
  # standard library's inline code that the plain build does not; they are not ours.
  # -O1: instrumented code compiles faster there, and the tests mostly wait on their
  # peers rather than compute.
  target_compile_options(tavi_common INTERFACE -fsanitize=${TAVI_SANITIZE} -fno-omit-frame-pointer
                                               -fno-sanitize-recover=all -Wno-maybe-uninitialized -O1)
  target_link_options(tavi_common INTERFACE -fsanitize=${TAVI_SANITIZE})
endif()

set(TAVI_HARNESS ${PROJECT_SOURCE_DIR}/scripts/harness/run-test)

# tavi_add_library(NAME SOURCES ... PUBLIC_LIBS ... LIBS ...): one static library per
# folder. PUBLIC_LIBS are the libraries its headers include: whoever includes those
# headers needs their include paths and macros too. LIBS are what the implementation
# alone uses: linked in, but nobody else compiles against them through this library.
function(tavi_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC tavi_common ${ARG_PUBLIC_LIBS})
  if(ARG_LIBS)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  endif()
  tavi_use_pch(${name})
  tavi_batch_sources(${name} ${ARG_SOURCES})
endfunction()

# tavi_add_test(NAME SOURCES ... LIBS ... NEEDS gui|x11|secrets|audio ...)
#   gui      offscreen platform plugin
#   x11      a private Xvfb display for this test
#   secrets  a private D-Bus session with an unlocked keyring for this test
#   audio    the run's PulseAudio daemon (null sink and virtual microphone); serialised
# LABELS threaded marks the tests of libraries that run threads of their own, which
# TAVI_SANITIZE=thread scripts/test runs under ThreadSanitizer.
function(tavi_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;NEEDS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tavi_common Qt6::Test ${ARG_LIBS})
  tavi_use_pch(${name})
  list(JOIN ARG_NEEDS "," needs)
  if(needs STREQUAL "")
    set(needs "none")
  endif()
  add_test(NAME ${name} COMMAND ${TAVI_HARNESS} --needs ${needs} -- $<TARGET_FILE:${name}>)
  set(locks "")
  if("audio" IN_LIST ARG_NEEDS)
    list(APPEND locks audio)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_NEEDS};${ARG_LABELS}")
  if(locks)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${locks}")
  endif()
endfunction()

# tavi_add_benchmark(NAME SOURCES ... LIBS ...)
function(tavi_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tavi_common benchmark::benchmark ${ARG_LIBS})
  tavi_use_pch(${name})
endfunction()
