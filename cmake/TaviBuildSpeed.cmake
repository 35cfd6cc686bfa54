# What keeps a build affordable on a small machine, CI's above all: the compiler cache,
# a fast linker, one shared precompiled header and the libraries' batches of files.
# Included by the root after TaviCommon.cmake, whose tavi_common these settings extend;
# docs/ci.md tells what each one buys.

# A compiler cache, where installed. Paths inside the checkout are hashed relative to it
# and written relative to it, so a fresh clone anywhere hits what a working tree cached.
# Depend mode and the inode cache: every compile reads the precompiled header, a file of
# 150 MB or more, which ccache would otherwise hash afresh each time (a hit then costs
# seconds instead of a tenth of one); depend mode takes the included files from the
# compiler's own dependency list instead of running the preprocessor first.
find_program(TAVI_CCACHE ccache)
if(TAVI_CCACHE)
  set(_tavi_ccache ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
      CCACHE_NOHASHDIR=1
      CCACHE_INODECACHE=1
      CCACHE_DEPEND=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${TAVI_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_tavi_ccache})
endif()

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
function(_tavi_write_batches name)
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

# tavi_batch_sources(NAME SOURCES...): a library's sources compiled in batches, where
# TAVI_UNITY is on.
function(tavi_batch_sources name)
  if(TAVI_UNITY)
    _tavi_write_batches(${name} ${ARGN})
    # In a batch every file is an included one, where g++ reports a class
    # that holds a type from the anonymous namespace: meant for headers, it is noise here
    # (each file on its own, as TAVI_UNITY=OFF builds, is still checked).
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
