# Every Debian package the tree links against, found once here so that a library only names its targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(MSGPACK REQUIRED IMPORTED_TARGET msgpack)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SQLITE REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(YARA REQUIRED IMPORTED_TARGET yara)
pkg_check_modules(RDKAFKA REQUIRED IMPORTED_TARGET rdkafka++)
pkg_check_modules(RDKAFKA_C REQUIRED IMPORTED_TARGET rdkafka)
# The agent opens librdkafka when it makes its first producer, so its code takes only the header;
# the tests and benchmarks that run the library's mock cluster link PkgConfig::RDKAFKA_C.
find_path(RDKAFKA_INCLUDE_DIR librdkafka/rdkafka.h HINTS ${RDKAFKA_C_INCLUDE_DIRS} REQUIRED)
add_library(norvane::rdkafka_headers INTERFACE IMPORTED)
target_include_directories(norvane::rdkafka_headers SYSTEM INTERFACE ${RDKAFKA_INCLUDE_DIR})
pkg_check_modules(LIBBPF REQUIRED IMPORTED_TARGET libbpf)
pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)

# libev ships neither a .pc nor a CMake config.
find_path(LIBEV_INCLUDE_DIR ev.h REQUIRED)
find_library(LIBEV_LIBRARY ev REQUIRED)
add_library(norvane::libev INTERFACE IMPORTED)
target_include_directories(norvane::libev SYSTEM INTERFACE ${LIBEV_INCLUDE_DIR})
target_link_libraries(norvane::libev INTERFACE ${LIBEV_LIBRARY})

pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_package(nlohmann_json 3.11 REQUIRED)
# Asio and Beast, header-only, for the symbolizer service's HTTP servers.
find_package(Boost 1.74 REQUIRED)

# ANTLR: the Java tool generates the recognizers at build time; the runtime carries no include
# directory of its own, and its headers warn under g++ 12, so they come in as SYSTEM headers.
find_program(ANTLR4_TOOL antlr4 REQUIRED)
find_package(antlr4-runtime CONFIG REQUIRED)
add_library(norvane::antlr4 INTERFACE IMPORTED)
target_include_directories(norvane::antlr4 SYSTEM INTERFACE ${ANTLR4_INCLUDE_DIR})
target_link_libraries(norvane::antlr4 INTERFACE antlr4_shared)

# Debian's protobuf has no CMake config: the module must come before gRPC's config, which
# also needs the plugin binaries of protobuf-compiler-grpc.
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
# Duration texts of the policy.
find_package(absl CONFIG REQUIRED)
