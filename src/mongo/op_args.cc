/*
 * Renders an OpArgs record as a one-line debug string by visiting the variant with Describe, which
 * has one overload per alternative. Each overload formats its record's fields with fmt, quoting
 * strings through the {:?} specifier. A kept renderer is shown only by its byte count, tags go
 * through TagsText, and the empty monostate prints "<nil>".
 */
#include "mongo/op_args.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace nb::mongo {
namespace {

// Joins tags with no separator, e.g. two tags give "[{a 1}{b 2}]"; an empty list gives "[]". The
// doubled braces in the format string print literal braces.
std::string TagsText(const std::vector<digest::Tag>& tags) {
  std::string out = "[";
  for (const auto& t : tags) out += fmt::format("{{{} {}}}", t.Name, t.Value);
  return out + "]";
}

// Reports the size of the renderer's raw text rather than the text itself, and 0 when no renderer
// was kept.
size_t RawSize(const std::unique_ptr<digest::BsonStringer>& r) { return r ? r->Raw().size() : 0; }

struct Describe {
  std::string operator()(std::monostate) const { return "<nil>"; }
  std::string operator()(const OpQuery& q) const {
    return fmt::format(
        "&mongo.opQuery{{database:{:?}, collection:{:?}, method:{:?}, query:{:?}, fields:{:?}, "
        "wrapped:{:?}, digestTruncated:{}, bson:{} bytes, tags:{}, find:{}}}",
        q.database, q.collection, q.method, q.query, q.fields, q.wrapped, q.digestTruncated,
        RawSize(q.renderer), TagsText(q.tags), q.find);
  }
  std::string operator()(const OpDbCommand& c) const {
    return fmt::format(
        "&mongo.opDbCommand{{database:{:?}, collection:{:?}, command:{:?}, queryDigest:{:?}, "
        "wrapped:{:?}, digestTruncated:{}, bsonQuery:{} bytes, tags:{}}}",
        c.database, c.collection, c.command, c.queryDigest, c.wrapped, c.digestTruncated,
        RawSize(c.renderer), TagsText(c.tags));
  }
  std::string operator()(const OpInsert& i) const {
    return fmt::format("&mongo.opInsert{{collection:{:?}}}", i.collection);
  }
  std::string operator()(const OpUpdate& u) const {
    return fmt::format("&mongo.opUpdate{{collection:{:?}, selector:{:?}, update:{:?}}}",
                       u.collection, u.selector, u.update);
  }
  std::string operator()(const OpDelete& d) const {
    return fmt::format("&mongo.opDelete{{collection:{:?}, condition:{:?}, singleRow:{}}}",
                       d.collection, d.condition, d.singleRow);
  }
  std::string operator()(const OpGetMore& g) const {
    return fmt::format("&mongo.opGetMore{{collection:{:?}, cursorID:{}}}", g.collection,
                       g.cursorID);
  }
  // The cursor id vector goes through fmt/ranges, so ids 1 and 2 print as "[1, 2]".
  std::string operator()(const OpKillCursors& k) const {
    return fmt::format("&mongo.opKillCursors{{cursorID:{}}}", k.cursorID);
  }
  std::string operator()(const OpReply& r) const {
    return fmt::format("&mongo.opReply{{errorCode:{:?}, warnCode:{:?}, cursorID:{}}}", r.errorCode,
                       r.warnCode, r.cursorID);
  }
  std::string operator()(const OpDbCommandreply& r) const {
    return fmt::format("&mongo.opDbCommandreply{{errorCode:{:?}, warnings:{}}}", r.errorCode,
                       r.warnings);
  }
};

}  // namespace

// std::visit needs an overload for every OpArgs alternative, so adding an alternative without one
// to Describe fails to compile.
std::string DescribeArgs(const OpArgs& args) { return std::visit(Describe{}, args); }

}  // namespace nb::mongo
