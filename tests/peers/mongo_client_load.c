/* mongo_client_load: drives a MongoDB-wire server with libmongoc clients, for
 * tests that record real client traffic and for load runs.
 *
 *   mongo_client_load --uri URI [--connections N] [--ops N | --seconds S]
 *                     [--rate R] [--mix find,insert,...] [--collections K] [--db NAME]
 *
 * Each of the N threads (--threads is the same option) owns one client, so one
 * connection. Operations are numbered across all threads; operation i is kind
 * mix[i % len(mix)] on collection "c<i % K>". --rate R paces the numbered
 * operations at R per second overall (0, the default, runs as fast as
 * possible). Kinds: find, insert, update, delete, aggregate, getmore (a find
 * whose small batches need getMore round trips), count. Compression and the
 * like come with the URI (compressors=snappy,zlib). At exit one JSON line
 * gives the operations done per kind, the errors, the elapsed time and the
 * rate. Exit status 0 even with errors; 2 for a usage error. */
#include <malloc.h>
#include <mongoc/mongoc.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum Kind { kFind, kInsert, kUpdate, kDelete, kAggregate, kGetMore, kCount, kKinds };
static const char* const kKindNames[kKinds] = {"find",      "insert",  "update", "delete",
                                               "aggregate", "getmore", "count"};

static struct {
  const char* uri;
  const char* db;
  int connections;
  long long ops; /* 0: run for `seconds` */
  double seconds;
  double rate; /* operations per second, 0: unpaced */
  int mix[64];
  int mix_len;
  int collections;
} opt = {NULL, "test", 1, 0, 0, 0, {0}, 0, 1};

static atomic_llong next_op;
static atomic_llong done[kKinds];
static atomic_llong errors;
static pthread_mutex_t first_error_mu = PTHREAD_MUTEX_INITIALIZER;
static char first_error[256];
static struct timespec start;

static void usage(const char* why) {
  fprintf(stderr,
          "mongo_client_load: %s\nusage: mongo_client_load --uri URI [--connections N] "
          "[--ops N | --seconds S] [--rate R] [--mix find,insert,update,delete,aggregate,"
          "getmore,count] [--collections K] [--db NAME]\n",
          why);
  exit(2);
}

static double elapsed(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - start.tv_sec) + (double)(now.tv_nsec - start.tv_nsec) / 1e9;
}

static void parse_mix(const char* list) {
  char buf[512];
  snprintf(buf, sizeof buf, "%s", list);
  opt.mix_len = 0;
  for (char *save = NULL, *t = strtok_r(buf, ",", &save); t; t = strtok_r(NULL, ",", &save)) {
    int k = 0;
    while (k < kKinds && strcmp(kKindNames[k], t) != 0) ++k;
    if (k == kKinds) usage("unknown operation kind in --mix");
    if (opt.mix_len == (int)(sizeof opt.mix / sizeof opt.mix[0])) usage("--mix too long");
    opt.mix[opt.mix_len++] = k;
  }
  if (opt.mix_len == 0) usage("empty --mix");
}

static void parse_options(int argc, char** argv) {
  parse_mix("find,insert,update,find,delete,aggregate,getmore,count");
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (i + 1 >= argc) usage("missing value");
    const char* v = argv[++i];
    if (strcmp(a, "--uri") == 0) {
      opt.uri = v;
    } else if (strcmp(a, "--db") == 0) {
      opt.db = v;
    } else if (strcmp(a, "--connections") == 0 || strcmp(a, "--threads") == 0) {
      opt.connections = atoi(v);
    } else if (strcmp(a, "--ops") == 0) {
      opt.ops = atoll(v);
    } else if (strcmp(a, "--seconds") == 0) {
      opt.seconds = atof(v);
    } else if (strcmp(a, "--rate") == 0) {
      opt.rate = atof(v);
    } else if (strcmp(a, "--mix") == 0) {
      parse_mix(v);
    } else if (strcmp(a, "--collections") == 0) {
      opt.collections = atoi(v);
    } else {
      usage("unknown option");
    }
  }
  if (opt.uri == NULL) usage("--uri is required");
  if (opt.connections < 1 || opt.collections < 1 || opt.rate < 0) usage("bad count");
  if ((opt.ops > 0) == (opt.seconds > 0)) usage("give one of --ops and --seconds");
}

static void failed(const bson_error_t* err) {
  atomic_fetch_add(&errors, 1);
  pthread_mutex_lock(&first_error_mu);
  if (first_error[0] == '\0') snprintf(first_error, sizeof first_error, "%.200s", err->message);
  pthread_mutex_unlock(&first_error_mu);
}

/* Reads a cursor to its end; false when it failed. */
static bool drain(mongoc_cursor_t* cursor, bson_error_t* err) {
  const bson_t* doc;
  while (mongoc_cursor_next(cursor, &doc)) {
  }
  bool ok = !mongoc_cursor_error(cursor, err);
  mongoc_cursor_destroy(cursor);
  return ok;
}

static bool run_op(mongoc_client_t* client, int kind, long long i, bson_error_t* err) {
  char name[32];
  snprintf(name, sizeof name, "c%lld", i % opt.collections);
  mongoc_collection_t* coll = mongoc_client_get_collection(client, opt.db, name);
  bson_t* filter = BCON_NEW("x", BCON_INT64(i % 3));
  bool ok = false;
  switch (kind) {
    case kFind: {
      bson_t* opts = BCON_NEW("limit", BCON_INT64(3));
      ok = drain(mongoc_collection_find_with_opts(coll, filter, opts, NULL), err);
      bson_destroy(opts);
      break;
    }
    case kGetMore: {
      bson_t* opts = BCON_NEW("limit", BCON_INT64(5), "batchSize", BCON_INT64(2));
      ok = drain(mongoc_collection_find_with_opts(coll, filter, opts, NULL), err);
      bson_destroy(opts);
      break;
    }
    case kInsert: {
      bson_t* doc = BCON_NEW("x", BCON_INT64(i), "s", BCON_UTF8("load"));
      ok = mongoc_collection_insert_one(coll, doc, NULL, NULL, err);
      bson_destroy(doc);
      break;
    }
    case kUpdate: {
      bson_t* update = BCON_NEW("$set", "{", "y", BCON_INT64(i), "}");
      ok = mongoc_collection_update_one(coll, filter, update, NULL, NULL, err);
      bson_destroy(update);
      break;
    }
    case kDelete:
      ok = mongoc_collection_delete_one(coll, filter, NULL, NULL, err);
      break;
    case kAggregate: {
      bson_t* pipeline = BCON_NEW("pipeline", "[", "{", "$match", BCON_DOCUMENT(filter), "}", "]");
      ok = drain(mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, pipeline, NULL, NULL), err);
      bson_destroy(pipeline);
      break;
    }
    case kCount: {
      bson_t* cmd = BCON_NEW("count", BCON_UTF8(name), "query", BCON_DOCUMENT(filter));
      ok = mongoc_collection_command_simple(coll, cmd, NULL, NULL, err);
      bson_destroy(cmd);
      break;
    }
    default:
      break;
  }
  bson_destroy(filter);
  mongoc_collection_destroy(coll);
  return ok;
}

/* Waits until operation i is due at the configured rate. */
static void pace(long long i) {
  if (opt.rate <= 0) return;
  const double due = (double)i / opt.rate;
  struct timespec at = start;
  at.tv_sec += (time_t)due;
  at.tv_nsec += (long)((due - (double)(time_t)due) * 1e9);
  if (at.tv_nsec >= 1000000000L) {
    at.tv_sec += 1;
    at.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL) != 0) {
  }
}

static void* worker(void* arg) {
  mongoc_client_t* client = arg;
  for (;;) {
    const long long i = atomic_fetch_add(&next_op, 1);
    if (opt.ops > 0 && i >= opt.ops) break;
    pace(i);
    if (opt.seconds > 0 && elapsed() >= opt.seconds) break;
    const int kind = opt.mix[i % opt.mix_len];
    bson_error_t err;
    if (run_op(client, kind, i, &err)) {
      atomic_fetch_add(&done[kind], 1);
    } else {
      failed(&err);
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  parse_options(argc, argv);
  /* libmongoc sets up a fresh zlib stream (a few hundred KiB) for every message
   * it compresses or inflates; kept by the allocator instead of going back to the
   * kernel each time, they cost a memset rather than a storm of page faults. */
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  mongoc_init();
  bson_error_t err;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(opt.uri, &err);
  if (uri == NULL) {
    fprintf(stderr, "mongo_client_load: bad --uri: %s\n", err.message);
    return 2;
  }
  mongoc_client_t** clients = calloc((size_t)opt.connections, sizeof *clients);
  pthread_t* threads = calloc((size_t)opt.connections, sizeof *threads);
  for (int t = 0; t < opt.connections; ++t) {
    clients[t] = mongoc_client_new_from_uri(uri);
    mongoc_client_set_error_api(clients[t], MONGOC_ERROR_API_VERSION_2);
  }
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int t = 0; t < opt.connections; ++t) pthread_create(&threads[t], NULL, worker, clients[t]);
  for (int t = 0; t < opt.connections; ++t) pthread_join(threads[t], NULL);
  const double seconds = elapsed();
  for (int t = 0; t < opt.connections; ++t) mongoc_client_destroy(clients[t]);
  free(clients);
  free(threads);
  mongoc_uri_destroy(uri);
  mongoc_cleanup();

  long long total = 0;
  printf("{");
  for (int k = 0; k < kKinds; ++k) {
    const long long n = atomic_load(&done[k]);
    total += n;
    printf("\"%s\":%lld,", kKindNames[k], n);
  }
  const long long e = atomic_load(&errors);
  printf("\"errors\":%lld,\"ops\":%lld,\"seconds\":%.3f,\"ops_per_sec\":%.1f", e, total, seconds,
         seconds > 0 ? (double)(total + e) / seconds : 0.0);
  if (first_error[0] != '\0') {
    printf(",\"first_error\":\"");
    for (const char* c = first_error; *c; ++c) {
      if (*c == '"' || *c == '\\') putchar('\\');
      putchar((unsigned char)*c < 32 ? ' ' : *c);
    }
    putchar('"');
  }
  printf("}\n");
  return 0;
}
