#include "mongo/opcodes.h"

#include <fmt/format.h>

#include <span>

#include "mongo/processors.h"
#include "mongo/validators.h"

namespace nb::mongo {
namespace {

struct Entry {
  int32_t op;
  PayloadType type;
};

// Each table is searched in order, twice per message: OP_MSG, what drivers send
// today, comes first.
constexpr Entry kRequestTable[] = {
    // An OP_MSG request is processed like an OP_QUERY: both make an OpQuery record.
    {kOpMsg, {false, "msg", 5, 0, validatorOpMsgReq, processorOpQuery}},
    {kOpMessage, {false, "message", 0, 0, validatorRejected, nullptr}},
    {kOpUpdate, {true, "update", 17, 0, validatorOpUpdate, processorOpUpdate}},
    {kOpInsert, {true, "insert", 9, 0, validatorOpInsert, processorOpInsert}},
    {kOpGetByOid, {false, "get_by_oid", 0, 0, validatorRejected, nullptr}},
    {kOpQuery, {false, "query", 17, 0, validatorOpQuery, processorOpQuery}},
    {kOpGetMore, {false, "get_more", 17, 0, validatorOpGetMore, processorOpGetMore}},
    {kOpDelete, {true, "delete", 13, 0, validatorOpDelete, processorOpDelete}},
    {kOpKillCursors, {false, "kill_cursors", 8, 0, validatorOpKillCursors, processorOpKillCursors}},
    {kOpCommand, {false, "command", 14, 0, validatorOpDbCommand, processorOpDbCommand}},
};

constexpr Entry kReplyTable[] = {
    {kOpMsg, {false, "msg", 5, 0, validatorOpMsgRsp, processorOpMsgRsp}},
    // Reply bodies carry result documents; only their first 1000 bytes matter.
    {kOpReply, {false, "reply", 20, 1000, validatorOpReply, processorOpReply}},
    {kOpCommandReply,
     {true, "commandReply", 12, 0, validatorOpDbCommandreply, processorOpDbCommandreply}},
};

const PayloadType* Find(std::span<const Entry> table, int32_t op) {
  for (const Entry& e : table) {
    if (e.op == op) return &e.type;
  }
  return nullptr;
}

}  // namespace

const PayloadType* LookupOpcode(int32_t op, bool isRequest) {
  return isRequest ? Find(kRequestTable, op) : Find(kReplyTable, op);
}

std::string OpcodeDisplay(int32_t op) {
  if (const PayloadType* t = LookupOpcode(op, true)) return t->name;
  if (const PayloadType* t = LookupOpcode(op, false)) return t->name;
  return fmt::format("UNKNOWN({})", op);
}

}  // namespace nb::mongo
