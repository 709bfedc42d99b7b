// The argument records the opcode validators take out of message bodies; each
// opcode's processor consumes its record. Strings are already normalised or
// trimmed; byte fields are owned copies, so a record outlives the payload it
// came from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "digest/bson_stringer.h"
#include "digest/tags.h"

namespace nb::mongo {

// OP_QUERY (2004) and OP_MSG requests (2013).
struct OpQuery {
  std::string database;
  std::string collection;
  std::string method;  // command verb
  std::string args;    // the argument the command parser extracted
  std::string query;   // digest text
  std::string fields;  // projection field list
  std::string wrapped;
  bool digestTruncated = false;
  // Renders the full text from owned copies of the request (the merged OP_MSG
  // elements, the raw request bytes); null when the request was too long to keep.
  std::unique_ptr<digest::BsonStringer> renderer;
  std::vector<digest::Tag> tags;
  bool find = false;
  // OP_MSG flag bit 1 (moreToCome): the client expects no reply, as with an
  // unacknowledged write.
  bool moreToCome = false;
};

// OP_COMMAND (2010).
struct OpDbCommand {
  std::string database;
  std::string collection;
  std::string command;
  std::string queryDigest;
  std::string args;
  std::string wrapped;
  bool digestTruncated = false;
  // Over the raw command documents; null when they were too long to keep.
  std::unique_ptr<digest::BsonStringer> renderer;
  std::vector<digest::Tag> tags;
};

struct OpInsert {
  std::string collection;  // normalised namespace
};

struct OpUpdate {
  std::string collection;
  std::string selector;  // field list
  std::string update;    // field list, or "[?]" when stripped
};

struct OpDelete {
  std::string collection;
  std::string condition;  // field list
  bool singleRow = false;
};

struct OpGetMore {
  std::string collection;
  uint64_t cursorID = 0;
};

struct OpKillCursors {
  std::vector<uint64_t> cursorID;
};

// OP_REPLY (1).
struct OpReply {
  std::string errorCode;
  std::string warnCode;
  uint64_t cursorID = 0;
};

// OP_COMMANDREPLY (2011) and OP_MSG replies (2013).
struct OpDbCommandreply {
  std::string errorCode;
  bool warnings = false;
};

using OpArgs = std::variant<std::monostate, OpQuery, OpDbCommand, OpInsert, OpUpdate, OpDelete,
                            OpGetMore, OpKillCursors, OpReply, OpDbCommandreply>;

// A readable dump of a record for debug log lines.
std::string DescribeArgs(const OpArgs& args);

}  // namespace nb::mongo
