// Processors: what each opcode does on its connection once validated.
// Request processors build the query event and park it as pending (or send
// it at once); reply processors complete the pending request they answer.
#pragma once

#include "base/result.h"
#include "mongo/wire.h"

namespace nb::mongo {

class MongoDBConnectionState;

base::Status processorOpUpdate(MongoDBConnectionState& conn, MongoMsg& msg);
base::Status processorOpInsert(MongoDBConnectionState& conn, MongoMsg& msg);
base::Status processorOpQuery(MongoDBConnectionState& conn, MongoMsg& msg);
base::Status processorOpGetMore(MongoDBConnectionState& conn, MongoMsg& msg);
base::Status processorOpDelete(MongoDBConnectionState& conn, MongoMsg& msg);
base::Status processorOpKillCursors(MongoDBConnectionState& conn, MongoMsg& msg);
base::Status processorOpDbCommand(MongoDBConnectionState& conn, MongoMsg& msg);
base::Status processorOpReply(MongoDBConnectionState& conn, MongoMsg& msg);
base::Status processorOpDbCommandreply(MongoDBConnectionState& conn, MongoMsg& msg);
base::Status processorOpMsgRsp(MongoDBConnectionState& conn, MongoMsg& msg);

}  // namespace nb::mongo
