#include <bpf/libbpf.h>
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <ev.h>
#include <jemalloc/jemalloc.h>
#include <librdkafka/rdkafka.h>
#include <lz4.h>
#include <msgpack.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <yaml.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
/* Its macros clash with other headers; last. */
#include <yara.h>

#include "probe.skel.h"

int probe_check(const char *what, int ok);

/* Opening the embedded object exercises libbpf without loading anything into the kernel. */
static int bpf_opens(void) {
  struct probe *skeleton = probe__open();
  if (!skeleton) return 0;
  probe__destroy(skeleton);
  return 1;
}

int probe_c_libraries(void) {
  const char *jemalloc = NULL;
  size_t length = sizeof jemalloc;
  int failed = 0;
  failed += probe_check("openssl", OpenSSL_version_num() >= 0x30000000L && SSL_CTX_new(TLS_method()));
  failed += probe_check("zlib", zlibVersion()[0] == '1');
  failed += probe_check("lz4", LZ4_versionNumber() > 0);
  failed += probe_check("zstd", ZSTD_versionNumber() > 0);
  failed += probe_check("libzip", zip_libzip_version()[0] != '\0');
  failed += probe_check("msgpack", msgpack_version()[0] != '\0');
  failed += probe_check("curl", curl_version_info(CURLVERSION_NOW) != NULL);
  failed += probe_check("sqlite", sqlite3_libversion_number() > 3000000);
  failed += probe_check("rdkafka", rd_kafka_version() > 0);
  failed += probe_check("libbpf", libbpf_major_version() >= 1 && bpf_opens());
  failed += probe_check("jemalloc", mallctl("version", &jemalloc, &length, NULL, 0) == 0);
  failed += probe_check("cjson", cJSON_Version()[0] != '\0');
  failed += probe_check("libev", ev_version_major() == EV_VERSION_MAJOR);
  failed += probe_check("libyaml", yaml_get_version_string()[0] != '\0');
  failed += probe_check("pcre2", pcre2_config(PCRE2_CONFIG_UNICODE, NULL) >= 0);
  failed += probe_check("yara", yr_initialize() == ERROR_SUCCESS && yr_finalize() == ERROR_SUCCESS);
  return failed;
}
