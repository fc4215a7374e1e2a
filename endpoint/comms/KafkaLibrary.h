#pragma once

#include <librdkafka/rdkafka.h>

// librdkafka is opened when the first producer is made rather than linked: a linked library's
// thread-local storage is allocated in every thread of the agent, an opened one's only in the
// threads that touch it, and most hosts never configure a Kafka output.
namespace kafka {

#define NV_KAFKA_FUNCTIONS(X)    \
  X(rd_kafka_conf_new)           \
  X(rd_kafka_conf_set)           \
  X(rd_kafka_conf_destroy)       \
  X(rd_kafka_conf_set_opaque)    \
  X(rd_kafka_conf_set_dr_msg_cb) \
  X(rd_kafka_conf_set_error_cb)  \
  X(rd_kafka_conf_set_log_cb)    \
  X(rd_kafka_new)                \
  X(rd_kafka_destroy)            \
  X(rd_kafka_opaque)             \
  X(rd_kafka_poll)               \
  X(rd_kafka_producev)           \
  X(rd_kafka_flush)              \
  X(rd_kafka_purge)              \
  X(rd_kafka_fatal_error)        \
  X(rd_kafka_topic_new)          \
  X(rd_kafka_topic_destroy)      \
  X(rd_kafka_topic_name)         \
  X(rd_kafka_metadata)           \
  X(rd_kafka_metadata_destroy)   \
  X(rd_kafka_err2name)           \
  X(rd_kafka_err2str)

// The library's functions used here, each with the type its header declares.
struct Library {
#define NV_KAFKA_FUNCTION_POINTER(name) decltype(&::name) name = nullptr;
  NV_KAFKA_FUNCTIONS(NV_KAFKA_FUNCTION_POINTER)
#undef NV_KAFKA_FUNCTION_POINTER
  void* handle = nullptr;
};

// librdkafka.so.1, opened by the first call of any thread. Throws KafkaException naming the
// library and the loader's reason when it or one of its functions is missing, on every call.
const Library& KafkaLibrary();
// Null where KafkaLibrary() throws.
const Library* KafkaLibraryIfAvailable();

// Opens the named file anew on each call, throwing as KafkaLibrary() does; for tests, which
// need a file that is not there.
Library OpenKafkaLibrary(const char* name);

}  // namespace kafka
