#include "mongo/processors.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

#include "digest/command_table.h"
#include "digest/digest_id.h"
#include "digest/digest_length.h"
#include "mongo/connection_state.h"

namespace nb::mongo {
namespace {

// Sets the event's digest text, cut to the longest digest length, and the
// identifier computed from the cut text. Every request kind comes through
// here: a prefix or suffix added after the command parser's own cut (the
// collection of a legacy find, a projection list) or a fixed text such as a
// namespace could otherwise exceed the length the metrics are keyed under.
// `already_cut` carries the parser's own truncation mark.
void SetDigest(MongoQueryEvent& e, std::string text, bool already_cut = false) {
  e.truncated = digest::CutDigest(text) || already_cut;
  e.query = digest::DigestID(text);
  e.digest = std::move(text);
}

void SetRenderer(MongoQueryEvent& e, std::unique_ptr<digest::BsonStringer> r) {
  if (r) {
    e.uncookedText = std::move(r);
  } else {
    e.textEmptyReason = "payload-too-long";
  }
}

bool IsAuthentication(std::string_view method) {
  return method == "authenticate" || method == "saslstart";
}

// The first steps every reply shares: find the request it answers.
base::Result<RunningCommand> TakeRequest(MongoDBConnectionState& conn, const MongoMsg& msg) {
  auto cmd = conn.getSpecificQSPending(msg.rspTo);
  if (!cmd) {
    return base::Status::Error(fmt::format("processor_reply unmatched rspTo={} pendingCount={}",
                                           msg.rspTo, conn.PendingCount()));
  }
  if (cmd->params == nullptr || cmd->params->evt == nullptr)
    return base::Status::Error("no pending");
  return std::move(*cmd);
}

// OP_MSG replies and OP_COMMANDREPLY; only the former set the connection's user.
base::Status CommandReply(MongoDBConnectionState& conn, MongoMsg& msg, bool track_user) {
  auto cmd = TakeRequest(conn, msg);
  if (!cmd) return cmd.status();
  const auto& rec = std::get<OpDbCommandreply>(msg.opArgs);
  QueryState& qs = *cmd->params;
  qs.evt->errors = rec.errorCode;
  if (rec.warnings) qs.evt->warnings = 1;
  if (track_user && IsAuthentication(qs.method) && qs.evt->errors.empty() && qs.evt->warnings == 0)
    conn.SetUser(qs.metArg);
  conn.sendCustomEvent(std::move(*cmd));
  return base::Status::Ok();
}

// The legacy writes (insert, update, delete): keyed by their namespace, which
// also stands in for the database.
base::Status LegacyWrite(MongoDBConnectionState& conn, const MongoMsg& msg, int32_t command,
                         std::string digest_text, const std::string& ns, const char* verb) {
  auto qs = conn.NewQueryState(msg);
  MongoQueryEvent& e = *qs->evt;
  SetDigest(e, std::move(digest_text));
  e.database = ns;
  e.action = "query";
  e.verb = verb;
  conn.PendOrSend(command, std::move(qs));
  return base::Status::Ok();
}

}  // namespace

base::Status processorOpQuery(MongoDBConnectionState& conn, MongoMsg& msg) {
  auto& q = std::get<OpQuery>(msg.opArgs);
  auto qs = conn.NewQueryState(msg);
  MongoQueryEvent& e = *qs->evt;
  // A projection list is added only to a text the parser left whole.
  if (!q.digestTruncated && !q.fields.empty()) q.query += " : " + q.fields;
  SetDigest(e, std::move(q.query), q.digestTruncated);
  SetRenderer(e, std::move(q.renderer));
  e.database = std::move(q.database);
  e.collection = std::move(q.collection);
  e.itsAfind = q.find;
  e.action = "query";
  e.verb = q.method;
  e.tags = std::move(q.tags);
  qs->method = std::move(q.method);
  qs->metArg = std::move(q.args);
  RunningCommand cmd{kOpQuery, std::move(qs)};
  // A request the client sent with moreToCome gets no reply, so it is emitted
  // at once with no duration. Kept pending, it would take one of the 32 slots
  // until the table evicted it (pushing out requests that do get replies), and
  // then carry the time of some later reply as its duration.
  if (q.moreToCome) {
    conn.sendCustomEvent(std::move(cmd));
  } else {
    conn.addPending(std::move(cmd));
  }
  return base::Status::Ok();
}

base::Status processorOpDbCommand(MongoDBConnectionState& conn, MongoMsg& msg) {
  auto& c = std::get<OpDbCommand>(msg.opArgs);
  if (c.command == "killcursors" && conn.HasCursors()) {
    std::string_view rest = c.args;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      int64_t id = 0;
      auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), id);
      if (ec == std::errc() && end == part.data() + part.size())
        conn.ForgetCursor(static_cast<uint64_t>(id));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  auto qs = conn.NewQueryState(msg);
  MongoQueryEvent& e = *qs->evt;
  SetDigest(e, std::move(c.queryDigest), c.digestTruncated);
  SetRenderer(e, std::move(c.renderer));
  e.database = std::move(c.database);
  e.action = "query";
  e.verb = c.command;
  e.tags = std::move(c.tags);
  qs->method = std::move(c.command);
  qs->metArg = std::move(c.args);
  conn.PendOrSend(kOpCommand, std::move(qs));
  return base::Status::Ok();
}

base::Status processorOpInsert(MongoDBConnectionState& conn, MongoMsg& msg) {
  auto& in = std::get<OpInsert>(msg.opArgs);
  return LegacyWrite(conn, msg, kOpInsert, "insert into " + in.collection, in.collection, "insert");
}

base::Status processorOpUpdate(MongoDBConnectionState& conn, MongoMsg& msg) {
  auto& u = std::get<OpUpdate>(msg.opArgs);
  return LegacyWrite(conn, msg, kOpUpdate,
                     "update " + u.collection + " where " + u.selector + " set " + u.update,
                     u.collection, "update");
}

base::Status processorOpDelete(MongoDBConnectionState& conn, MongoMsg& msg) {
  auto& d = std::get<OpDelete>(msg.opArgs);
  std::string text = "delete from " + d.collection;
  if (!d.condition.empty()) text += " where " + d.condition;
  if (d.singleRow) text += " limit 1";
  return LegacyWrite(conn, msg, kOpDelete, std::move(text), d.collection, "delete");
}

base::Status processorOpGetMore(MongoDBConnectionState& conn, MongoMsg& msg) {
  auto& g = std::get<OpGetMore>(msg.opArgs);
  auto qs = conn.NewQueryState(msg);
  MongoQueryEvent& e = *qs->evt;
  if (const CursoredQuery* cq = conn.FindCursor(g.cursorID)) {
    e.query = cq->queryId;
    e.digest = cq->digest;
    e.verb = cq->verb;
  } else {
    SetDigest(e, g.collection + ".find(unknown args)");
    e.verb = "find";
  }
  e.action = "fetch";
  e.database = std::move(g.collection);
  qs->cursorID = g.cursorID;
  conn.addPending(RunningCommand{kOpQuery, std::move(qs)});
  return base::Status::Ok();
}

base::Status processorOpKillCursors(MongoDBConnectionState& conn, MongoMsg& msg) {
  const auto& k = std::get<OpKillCursors>(msg.opArgs);
  auto qs = conn.NewQueryState(msg);
  MongoQueryEvent& e = *qs->evt;
  SetDigest(e, "kill cursors");
  e.action = "close";
  e.verb = "kill";
  conn.sendCustomEvent(RunningCommand{kOpKillCursors, std::move(qs)});
  for (uint64_t id : k.cursorID) conn.ForgetCursor(id);
  return base::Status::Ok();
}

base::Status processorOpReply(MongoDBConnectionState& conn, MongoMsg& msg) {
  auto cmd = TakeRequest(conn, msg);
  if (!cmd) return cmd.status();
  const auto& rec = std::get<OpReply>(msg.opArgs);
  QueryState& qs = *cmd->params;
  MongoQueryEvent& e = *qs.evt;
  e.errors = rec.errorCode;
  if (!rec.warnCode.empty()) {
    const digest::MongoMethodDesc* desc = digest::LookupMethod(qs.method);
    if (desc == nullptr || !desc->IgnoreWarnings) e.warnings = 1;
  }
  if (IsAuthentication(qs.method) && e.errors.empty() && e.warnings == 0) conn.SetUser(qs.metArg);
  conn.TrackReplyCursor(rec.cursorID, qs);
  conn.sendCustomEvent(std::move(*cmd));
  return base::Status::Ok();
}

base::Status processorOpDbCommandreply(MongoDBConnectionState& conn, MongoMsg& msg) {
  return CommandReply(conn, msg, false);
}

base::Status processorOpMsgRsp(MongoDBConnectionState& conn, MongoMsg& msg) {
  return CommandReply(conn, msg, true);
}

}  // namespace nb::mongo
