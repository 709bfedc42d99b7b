/*
 * Builds a map from lower-case command verbs to their descriptors, once, and lays it out as an
 * open-addressed array probed by NameHash, so each lookup costs one hash and a short linear probe.
 * build fills the map. Index then copies each entry's hash, key view and descriptor pointer into
 * slots. Both are function-local statics of LookupMethod, set up on its first call. CommandVerb
 * turns the first element name of a command into the lower-case key that LookupMethod expects.
 */
#include "digest/command_table.h"

#include <unordered_map>
#include <vector>

#include "digest/extractors.h"
#include "digest/name_set.h"
#include "digest/text.h"

namespace nb::digest {
namespace {

using Table = std::unordered_map<std::string_view, MongoMethodDesc>;

// Keys are views of string literals, so they stay valid for the whole program, and every key is
// lower case to match what CommandVerb produces. Each t[verb] = ... replaces the whole descriptor,
// so a flag set on a verb before a later assignment to it would be lost.
Table build() {
  Table t;
  // Shared descriptor for verbs that only name a collection; it is copied into each entry of the
  // first loop below.
  const MongoMethodDesc withCollection{.HasCollection = true};
  t["find"] = {.HasCollection = true, .ItsAfind = true};
  // Sorted as a query by the aggressive level, and its update document is the part the strip level
  // removes.
  t["findandmodify"] = {.HasCollection = true, .ItsAfind = true, .TroublesomeField = "update"};
  t["insert"] = {.HasCollection = true, .TroublesomeField = "documents"};
  t["update"] = {.HasCollection = true, .TroublesomeField = "updates"};
  t["delete"] = {.HasCollection = true, .TroublesomeField = "deletes"};
  // The collection comes from GetMoreCollection, which, per its type, removes the element it takes
  // from the document.
  t["getmore"] = {.HasCollection = true, .collExtractor = GetMoreCollection};
  t["killcursors"] = {.HasCollection = true, .argsExtractor = ExtractKillCursors};
  // authenticate and saslstart get only an argument extractor here; their Credentials flag is set
  // by the last loop.
  t["authenticate"] = {.argsExtractor = ExtractAuthenticate};
  t["saslstart"] = {.argsExtractor = ExtractSaslStart};
  t["replsetgetstatus"] = {.IgnoreWarnings = true};
  // Both flags: normally it names a collection, but a number in place of the collection makes it
  // database-wide.
  t["aggregate"] = {.HasCollection = true, .DatabaseLevel = true};
  // Verbs that name a collection and need nothing else.
  for (std::string_view verb : {"count",
                                "distinct",
                                "mapreduce",
                                "geonear",
                                "geosearch",
                                "parallelcollectionscan",
                                "plancachelistfilters",
                                "plancachesetfilter",
                                "plancacheclearfilters",
                                "plancachelistqueryshapes",
                                "plancachelistplans",
                                "plancacheclear",
                                "cleanuporphaned",
                                "mergechunks",
                                "shardcollection",
                                "split",
                                "movechunk",
                                "renamecollection",
                                "drop",
                                "create",
                                "clonecollection",
                                "clonecollectionascapped",
                                "converttocapped",
                                "createindexes",
                                "listindexes",
                                "dropindexes",
                                "deleteindexes",
                                "compact",
                                "collmod",
                                "reindex",
                                "touch",
                                "collstats",
                                "datasize",
                                "indexstats"}) {
    t[verb] = withCollection;
  }
  // Known verbs with no flags. LookupMethod still returns a descriptor for them, which tells them
  // apart from unknown verbs (nullptr).
  for (std::string_view verb : {"group",
                                "geowalk",
                                "eval",
                                "getlasterror",
                                "getpreverror",
                                "reseterror",
                                "logout",
                                "copydbgetnonce",
                                "getnonce",
                                "authschemaupgrade",
                                "saslcontinue",
                                "copydbsaslstart",
                                "createuser",
                                "updateuser",
                                "dropuser",
                                "dropallusersfromdatabase",
                                "grantrolestouser",
                                "revokerolesfromuser",
                                "usersinfo",
                                "createrole",
                                "updaterole",
                                "droprole",
                                "dropallrolesfromdatabase",
                                "grantprivilegestorole",
                                "revokeprivilegesfromrole",
                                "grantrolestorole",
                                "revokerolesfromrole",
                                "rolesinfo",
                                "invalidateusercache",
                                "replsetfreeze",
                                "replsetinitiate",
                                "replsetmaintenance",
                                "replsetreconfig",
                                "replsetstepdown",
                                "replsetsyncfrom",
                                "resync",
                                "applyops",
                                "ismaster",
                                "replsetgetconfig",
                                "flushrouterconfig",
                                "addshard",
                                "balancerstart",
                                "balancerstatus",
                                "balancerstop",
                                "checkshardingindex",
                                "enablesharding",
                                "listshards",
                                "removeshard",
                                "getshardmap",
                                "getshardversion",
                                "setshardversion",
                                "shardingstate",
                                "unsetsharding",
                                "splitchunk",
                                "splitvector",
                                "mediankey",
                                "moveprimary",
                                "isdbgrid",
                                "addshardtozone",
                                "removeshardfromzone",
                                "updatezonekeyrange",
                                "copydb",
                                "dropdatabase",
                                "listcollections",
                                "clone",
                                "filemd5",
                                "fsync",
                                "clean",
                                "connpoolsync",
                                "connectionstatus",
                                "setparameter",
                                "getparameter",
                                "repairdatabase",
                                "repaircursor",
                                "shutdown",
                                "logrotate",
                                "killop",
                                "setfeaturecompatibilityversion",
                                "explain",
                                "listdatabases",
                                "dbhash",
                                "driveroidtest",
                                "listcommands",
                                "availablequeryoptions",
                                "buildinfo",
                                "connpoolstats",
                                "shardconnpoolstats",
                                "dbstats",
                                "cursorinfo",
                                "diaglogging",
                                "getcmdlineopts",
                                "netstat",
                                "ping",
                                "profile",
                                "validate",
                                "top",
                                "whatsmyuri",
                                "getlog",
                                "hostinfo",
                                "serverstatus",
                                "features",
                                "isself",
                                "currentop",
                                "getfreemonitoringstatus",
                                "handshake",
                                "recvchunkabort",
                                "recvchunkcommit",
                                "recvchunkstart",
                                "recvchunkstatus",
                                "replsetfresh",
                                "mapreduce.shardedfinish",
                                "transfermods",
                                "replsetheartbeat",
                                "replsetgetrbid",
                                "migrateclone",
                                "replsetelect",
                                "writebacksqueued",
                                "writebacklisten",
                                "configsvrbalancerstatus",
                                "testdistlockwithskew",
                                "testdistlockwithsynccluster",
                                "captrunc",
                                "emptycapped",
                                "godinsert",
                                "hashbsonelement",
                                "journallatencytest",
                                "sleep",
                                "replsettest",
                                "forceerror",
                                "skewclockcommand",
                                "configurefailpoint",
                                "logapplicationmessage",
                                "replsetupdateposition",
                                "appendoplognote",
                                "dotxn",
                                "refreshlogicalsessioncachenow",
                                "committransaction",
                                "aborttransaction",
                                "preparetransaction",
                                "clearlog",
                                "endsessions"}) {
    t[verb] = MongoMethodDesc{};
  }
  // This loop must come after every assignment above, because a later whole-descriptor assignment
  // would clear the Credentials flag. Each of these seven verbs was inserted earlier, so
  // operator[] only finds the existing entry. A verb missing from the lists would be inserted here
  // with every other field at its default.
  for (std::string_view verb : {"authenticate", "saslstart", "saslcontinue", "copydbsaslstart",
                                "copydb", "createuser", "updateuser"}) {
    t[verb].Credentials = true;
  }
  return t;
}

// The table's entries under open addressing by the cheap name hash: a verb
// is looked up for every command parsed.
class Index {
 public:
  // Picks the smallest power of two, at least 16, that is no less than twice the entry count. This
  // keeps at least half the slots empty, so every probe reaches an empty slot. For example, with
  // 100 entries the loop passes 16, 32, 64 and 128 (all below 200) and stops at 256. A power of
  // two lets mask() stand in for a modulo.
  explicit Index(const Table& table) {
    size_t slots = 16;
    while (slots < 2 * table.size()) slots *= 2;
    slots_.resize(slots);
    // Each verb takes the first free slot from its hash position onward (linear probing). The
    // map's keys are unique, so no verb gets two slots. The stored view and pointer refer into the
    // map, which must outlive the Index.
    for (const auto& [verb, desc] : table) {
      const uint64_t hash = NameHash(verb);
      size_t i = hash & mask();
      while (slots_[i].desc != nullptr) i = (i + 1) & mask();
      slots_[i] = Slot{hash, verb, &desc};
    }
  }
  // Probes from the hash position until it finds a slot with the same hash and name, or an empty
  // slot, which means the verb is absent. Comparing the stored hash first skips SameName for most
  // colliding slots. The loop always ends, because construction leaves empty slots and nothing is
  // ever removed.
  [[nodiscard]] const MongoMethodDesc* Find(std::string_view verb) const {
    const uint64_t hash = NameHash(verb);
    for (size_t i = hash & mask();; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.desc == nullptr) return nullptr;
      if (s.hash == hash && SameName(s.verb, verb)) return s.desc;
    }
  }

 private:
  // Keeps the full hash, not just the masked position, so probes can compare hashes before names.
  struct Slot {
    uint64_t hash = 0;
    std::string_view verb;
    const MongoMethodDesc* desc = nullptr;  // nullptr: empty
  };
  // Works only because the slot count is a power of two; with 256 slots the mask is 255.
  [[nodiscard]] size_t mask() const { return slots_.size() - 1; }
  std::vector<Slot> slots_;
};

}  // namespace

// table is declared before index, so it is built first and destroyed after it, and the descriptors
// index points to outlive it. C++ initialises local statics once even under concurrent first
// calls, so the map is built a single time.
const MongoMethodDesc* LookupMethod(std::string_view verb) {
  static const Table table = build();
  static const Index index(table);
  return index.Find(verb);
}

// Strips surrounding spaces, then one leading underscore, then lowers ASCII letters. For example,
// " _isMaster" becomes "ismaster", while "__x" becomes "_x", which matches no key in the table.
std::string CommandVerb(std::string_view first_name) {
  std::string_view name = TrimSpace(first_name);
  // (lowering neither makes nor changes a "_")
  if (name.starts_with('_')) name.remove_prefix(1);
  // Copied into an owned string because lowering changes it; the result is the form LookupMethod
  // looks up.
  std::string verb(name);
  for (char& c : verb) c = AsciiLower(c);
  return verb;
}

}  // namespace nb::digest
