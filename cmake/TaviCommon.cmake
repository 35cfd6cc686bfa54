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
# is only usable by compiles that define the same macros.
target_compile_options(tavi_common INTERFACE -pthread)
target_link_options(tavi_common INTERFACE -pthread)
target_link_libraries(tavi_common INTERFACE Qt6::Core)
if(DEFINED ENV{CI})
  # CI never debugs what it builds: without debug info, compiles, links and the compiler
  # cache are cheaper. Builds for people keep theirs.
  target_compile_options(tavi_common INTERFACE -Werror -g0)
endif()
target_include_directories(tavi_common INTERFACE ${PROJECT_SOURCE_DIR})

# A faster linker where there is one: mold, else lld, link the test programs in a
# fraction of the default linker's time.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=mold TAVI_HAVE_MOLD)
if(TAVI_HAVE_MOLD)
  target_link_options(tavi_common INTERFACE -fuse-ld=mold)
else()
  check_linker_flag(CXX -fuse-ld=lld TAVI_HAVE_LLD)
  if(TAVI_HAVE_LLD)
    target_link_options(tavi_common INTERFACE -fuse-ld=lld)
  endif()
endif()

# Qt's test module gives every target that links it its own source and build folders as
# macros, for QFINDTESTDATA, which no test here uses. Absolute paths in the command line
# would make every test compile unique to its checkout and folder: no compiler cache
# hits from another clone, no shared precompiled header.
get_target_property(_tavi_qttest_defs Qt6::Test INTERFACE_COMPILE_DEFINITIONS)
list(FILTER _tavi_qttest_defs EXCLUDE REGEX "^QT_TESTCASE_(BUILD|SOURCE)DIR=")
set_target_properties(Qt6::Test PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${_tavi_qttest_defs}")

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

# One precompiled header of the standard and Qt Core headers that nearly every file
# includes, compiled once and shared by every library, test and benchmark. Sharing needs
# identical macros and flags, which tavi_common gives everyone; it holds Qt Core alone
# because the other Qt modules' headers read per-module macros (QT_GUI_LIB, ...) that
# differ between targets. TAVI_PCH=OFF checks that every file includes what it uses.
option(TAVI_PCH "Share one precompiled header of the standard and Qt Core headers" ON)
if(TAVI_PCH)
  add_library(tavi_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(tavi_pch PRIVATE tavi_common)
  target_precompile_headers(tavi_pch PRIVATE
    <algorithm> <atomic> <chrono> <coroutine> <functional> <memory> <mutex> <optional>
    <string> <utility> <vector>
    <QByteArray> <QCoreApplication> <QDateTime> <QDebug> <QDir> <QFile> <QHash>
    <QJsonArray> <QJsonDocument> <QJsonObject> <QList> <QLoggingCategory> <QObject>
    <QPointer> <QRegularExpression> <QString> <QStringList> <QTimer> <QUrl> <QVariant>)
  set_target_properties(tavi_pch PROPERTIES AUTOMOC OFF)
endif()
# Every source includes its own moc output (CODING_STYLE.md), so the generated
# mocs_compilation.cpp is empty but for the few classes declared in a header alone;
# loading the precompiled header would cost such a file seconds for nothing.
function(tavi_use_pch name)
  if(TAVI_PCH)
    target_precompile_headers(${name} REUSE_FROM tavi_pch)
    set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${name}_autogen/mocs_compilation.cpp
                                PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# A library's files parse the same Qt, QCoro and project headers over and over: compiled
# a batch at a time, each batch parses them once. Batches are CI's default, where build
# time is what counts. A developer's build compiles file by file: compile_commands.json
# then names every source, not the batch that includes it, so code models and linters
# see each file with its own command line; file by file also checks that every file
# includes what it uses and declares nothing that clashes with a neighbour only by luck.
# -DTAVI_UNITY=ON turns the batches on anywhere (scripts/run does, for a fast first build).
if(DEFINED ENV{CI})
  set(_tavi_unity_default ON)
else()
  set(_tavi_unity_default OFF)
endif()
option(TAVI_UNITY "Compile each library's sources in batches" ${_tavi_unity_default})

# The batches are written here rather than by CMake's own unity build, whose batch files
# name their sources by absolute path: every checkout in another folder would then hash
# each batch anew and miss the compiler cache. These include their sources by the path
# from the checkout's root, which is on every target's include path.
function(_tavi_batch_sources name)
  set(sources "")
  foreach(source IN LISTS ARGN)
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    # A file with definitions of its own compiles on its own: a batch has one command line.
    get_source_file_property(definitions ${source} COMPILE_DEFINITIONS)
    if(source MATCHES "\\.cpp$" AND NOT definitions)
      list(APPEND sources ${source})
    endif()
  endforeach()
  list(LENGTH sources count)
  if(count LESS 2)
    return()
  endif()
  set(batches "")
  set(content "")
  set(inBatch 0)
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${source})
    string(APPEND content "#include \"${path}\"\n")
    # Still a source of the target, so that AUTOMOC reads it; only its batch compiles it.
    set_source_files_properties(${source} PROPERTIES HEADER_FILE_ONLY ON)
    math(EXPR inBatch "${inBatch} + 1")
    if(inBatch EQUAL 8)
      list(APPEND batches "${content}")
      set(content "")
      set(inBatch 0)
    endif()
  endforeach()
  if(inBatch GREATER 0)
    list(APPEND batches "${content}")
  endif()
  set(index 0)
  foreach(batch IN LISTS batches)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_batches/batch_${index}.cpp)
    file(GENERATE OUTPUT ${file} CONTENT "${batch}")
    target_sources(${name} PRIVATE ${file})
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()

set(TAVI_HARNESS ${PROJECT_SOURCE_DIR}/scripts/harness/run-test)

# tavi_add_library(NAME SOURCES ... LIBS ... PRIVATE_LIBS ...): one static library per
# folder. PRIVATE_LIBS are what the implementation alone uses (C libraries whose
# headers never appear in a .h): they are linked in, but nobody else sees them.
function(tavi_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC tavi_common ${ARG_LIBS})
  tavi_use_pch(${name})
  if(TAVI_UNITY)
    _tavi_batch_sources(${name} ${ARG_SOURCES})
    # In a batch every file is an included one, where g++ reports a class
    # that holds a type from the anonymous namespace: meant for headers, it is noise here
    # (each file on its own, as TAVI_UNITY=OFF builds, is still checked).
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  if(ARG_PRIVATE_LIBS)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_LIBS})
  endif()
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
