/*
 * Drives one MongoDB connection decoder through whole turns of traffic and checks the events it
 * queues, its state and its pending count. Each test builds wire messages with the test helpers,
 * wraps them in a stream and a reader, and offers them as a request or response turn at a
 * millisecond time. It then drains the queue with a non-blocking receive. Turns alternate as the
 * decoder expects, and each reply finds its request by responseTo among those parked by earlier
 * turns. Some table tests make a fresh decoder per case and others reuse the fixture's, but all
 * share one queue, so every case drains before the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "digest/digest_id.h"
#include "digest/digest_length.h"
#include "digest/process_settings.h"
#include "digest/testing_process_settings.h"
#include "log/log.h"
#include "mongo/connection_state.h"
#include "mongo/mongo_test_util.h"
#include "mongo/validators.h"

namespace nb::mongo {
namespace {

using ::testing::StartsWith;
using namespace nb::mongo::testing;  // NOLINT(google-build-using-namespace)
using std::chrono::milliseconds;

// Times start 1000 seconds past the clock's zero, so a test's 0 ms is a real instant; At(5) minus
// At(0) is the 5 ms duration the events report.
tcp::Time At(int ms) { return tcp::Time(milliseconds(1'000'000 + ms)); }

// Holds one decoder bound to its own queue of kEventQueueCapacity slots; since sending on a full
// queue waits, a test must drain before it could leave more events than that.
class ConnTest : public ::testing::Test {
 protected:
  // Offers the messages as one turn in one segment.
  tcp::DecoderResponse Req(int ms, const std::vector<Bytes>& msgs) {
    // Concatenating puts the whole turn in one segment, so the decoder sees a pipelined batch in a
    // single buffer.
    return Offer(true, ms, {Concat(msgs)});
  }
  tcp::DecoderResponse Rsp(int ms, const std::vector<Bytes>& msgs) {
    return Offer(false, ms, {Concat(msgs)});
  }
  // Each call builds a fresh stream and reader; only the split-delivery test keeps a stream across
  // calls.
  tcp::DecoderResponse Offer(bool isRequest, int ms, const std::vector<Bytes>& chunks) {
    tcp::TcpStream s = StreamOf(chunks);
    tcp::TcpReader r(s);
    // The time given to each callback is the turn's time; an event's duration is its response
    // turn's time minus its request turn's time.
    return isRequest ? conn_.OnRequest(At(ms), &r) : conn_.OnResponse(At(ms), &r);
  }

  // TryRecv never waits, so this stops at the first empty queue; the cast yields null for an event
  // that is not a MongoQueryEvent.
  std::vector<std::shared_ptr<MongoQueryEvent>> Drain() {
    std::vector<std::shared_ptr<MongoQueryEvent>> out;
    std::shared_ptr<QueryEvent> e;
    while (events_.TryRecv(e) == base::RecvStatus::kValue)
      out.push_back(std::dynamic_pointer_cast<MongoQueryEvent>(e));
    return out;
  }

  // Declared before conn_, so it is built first and destroyed last, outliving the decoder as its
  // constructor requires.
  EventQueue events_{kEventQueueCapacity};
  MongoDBConnectionState conn_{events_};
};

// An OP_MSG find with responseTo 0; its collection and $db give the digest and database the events
// carry.
Bytes Find(uint32_t id, const char* coll = "orders") {
  return Msg(
      kOpMsg, id, 0,
      MsgBody(std::string(R"({"find": ")") + coll + R"(", "filter": {"a": 1}, "$db": "shop"})"));
}
// An OP_MSG reply numbered id that answers request rspTo, with ok 1 and so no error.
Bytes Ok(uint32_t id, uint32_t rspTo) { return Msg(kOpMsg, id, rspTo, MsgBody(R"({"ok": 1})")); }

// The find is parked until the reply with responseTo 7 arrives at 5 ms, giving one event with a 5
// ms duration stamped with the request turn's time.
TEST_F(ConnTest, RequestThenReplyMakesOneEvent) {
  EXPECT_EQ(Req(0, {Find(7)}), tcp::DecoderResponse::kDone);
  EXPECT_EQ(conn_.State(), ST_REQ_PROCESSED);
  EXPECT_EQ(conn_.PendingCount(), 1u);
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(Rsp(5, {Ok(100, 7)}), tcp::DecoderResponse::kDone);
  EXPECT_EQ(conn_.State(), ST_RSP_PROCESSED);
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  const auto& e = *evs[0];
  EXPECT_EQ(e.Verb(), "find");
  EXPECT_EQ(e.Action(), "query");
  EXPECT_EQ(e.Database(), "shop");
  EXPECT_EQ(e.collection, "orders");
  EXPECT_THAT(e.Digest(), StartsWith("orders.find("));
  EXPECT_EQ(e.QueryID(), digest::DigestID(e.Digest()));
  EXPECT_EQ(e.Origin(), "10.0.0.1:5000");
  EXPECT_EQ(e.User(), "unknown_user");
  EXPECT_EQ(e.GetDuration(), milliseconds(5));
  EXPECT_EQ(e.Timestamp(), At(0));
  EXPECT_EQ(e.Error(), "");
  EXPECT_TRUE(e.itsAfind);
}

// Only 30 bytes arrive, fewer than the message's length, so the decoder asks for more and parks
// nothing.
TEST_F(ConnTest, RequestSplitOverTwoDeliveries) {
  Bytes wire = Find(7);
  tcp::TcpStream s = StreamOf({Bytes(wire.begin(), wire.begin() + 30)});
  {
    tcp::TcpReader r(s);
    EXPECT_EQ(conn_.OnRequest(At(0), &r), tcp::DecoderResponse::kNeedMore);
  }
  EXPECT_EQ(conn_.PendingCount(), 0u);
  // The tracker appends the rest to the same buffer and delivers again.
  capture::TcpPacket p = s.packets[0].pkt;
  Bytes rest(wire.begin() + 30, wire.end());
  p.Seq += 30;
  p.Payload = rest;
  s.packets.push_back(tcp::Segment::Copy(p));
  // A new reader over the same stream starts at its beginning; the decoder resumes from the offset
  // it saved in the first call.
  tcp::TcpReader r(s);
  EXPECT_EQ(conn_.OnRequest(At(1), &r), tcp::DecoderResponse::kDone);
  EXPECT_EQ(conn_.PendingCount(), 1u);
  EXPECT_TRUE(s.Empty()) << "a finished batch empties the buffer";
}

// Replies match by responseTo, not by order: reply 101 answers 8 (collection b) first. A code in
// the reply becomes Error "2", while an errmsg without a code counts as one warning and leaves
// Error empty.
TEST_F(ConnTest, PipelinedRequestsAnsweredInReverseOrder) {
  Req(0, {Find(7, "a"), Find(8, "b")});
  EXPECT_EQ(conn_.PendingCount(), 2u);
  Rsp(10, {Msg(kOpMsg, 101, 8, MsgBody(R"({"ok": 0, "errmsg": "bad", "code": 2})")),
           Msg(kOpMsg, 102, 7, MsgBody(R"({"ok": 0, "errmsg": "bad"})"))});
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]->collection, "b");
  EXPECT_EQ(evs[0]->Error(), "2");
  EXPECT_EQ(evs[0]->Warnings(), 0u);
  EXPECT_EQ(evs[1]->collection, "a");
  EXPECT_EQ(evs[1]->Error(), "");
  EXPECT_EQ(evs[1]->Warnings(), 1u);
}

// A reply is refused whole when any part of it is malformed, a cursor batch
// included: a code or errmsg in it then counts for nothing, as in a reply that
// has neither. Replies of each kind that carries a status document.
TEST_F(ConnTest, AMalformedBatchVoidsTheReplyStatus) {
  // The batch's one element gets a type byte no document may hold.
  auto spoilBatch = [](Bytes doc) {
    // An int32 element named a: BSON type byte 0x10, the name, then its terminator.
    const Bytes element = {0x10, 'a', 0};
    auto at = std::search(doc.begin(), doc.end(), element.begin(), element.end());
    EXPECT_NE(at, doc.end());
    *at = 0x55;
    return doc;
  };
  struct Case {
    std::string doc;
    bool spoiled;
    std::string error;
    uint32_t warnings;
    uint32_t reply_warnings;  // OP_REPLY reads only the errmsg
  };
  const std::string batch = R"("cursor": {"firstBatch": [{"a": 1}]})";
  // Row two shows the rule: the same document with its batch spoiled gives no error and no warning
  // on either kind, though its code is 2.
  const std::vector<Case> cases = {
      {"{" + batch + R"(, "ok": 0, "errmsg": "bad", "code": 2})", false, "2", 0, 1},
      {"{" + batch + R"(, "ok": 0, "errmsg": "bad", "code": 2})", true, "", 0, 0},
      {"{" + batch + R"(, "ok": 0, "errmsg": "bad"})", false, "", 1, 1},
      {"{" + batch + R"(, "ok": 0, "errmsg": "bad"})", true, "", 0, 0},
      {"{" + batch + R"(, "ok": 1})", true, "", 0, 0},
  };
  // Each round uses id for the OP_MSG request and id + 1 for the OP_QUERY, so ids advance by 2 and
  // each reply answers only its own request.
  uint32_t id = 1;
  for (const auto& c : cases) {
    const Bytes doc = c.spoiled ? spoilBatch(Doc(c.doc)) : Doc(c.doc);
    const std::string what = c.doc + (c.spoiled ? " spoiled" : "");
    // OP_MSG, and OP_QUERY answered by OP_REPLY (its errmsg is a warning)
    Req(0, {Find(id, "a")});
    // OP_MSG body: flag bits 0, one section of kind 0, then the document.
    Rsp(1, {Msg(kOpMsg, id + 1000, id, Body().I32(0).U8(0).Raw(doc))});
    Req(0, {Msg(kOpQuery, id + 1, 0, QueryBody("admin.$cmd", R"({"ping": 1})"))});
    // OP_REPLY body: flags 0, cursor id 0, starting from 0, one returned document.
    Rsp(1, {Msg(kOpReply, id + 1001, id + 1, Body().I32(0).I64(0).I32(0).I32(1).Raw(doc))});
    auto evs = Drain();
    ASSERT_EQ(evs.size(), 2u) << what;
    EXPECT_EQ(evs[0]->Error(), c.error) << what;
    EXPECT_EQ(evs[0]->Warnings(), c.warnings) << what;
    EXPECT_EQ(evs[1]->Error(), "") << what;
    EXPECT_EQ(evs[1]->Warnings(), c.reply_warnings) << what;
    id += 2;
  }
}

// A legacy insert into shop.orders; nothing on the wire answers it.
Bytes Insert(uint32_t id) {
  return Msg(kOpInsert, id, 0, Body().I32(0).CStr("shop.orders").Json(R"({"a": 1})"));
}
// A legacy getlasterror command; its reply carries the outcome of the write before it.
Bytes GetLastError(uint32_t id) {
  return Msg(kOpQuery, id, 0, QueryBody("shop.$cmd", R"({"getlasterror": 1})"));
}

// The insert is held back rather than sent because a getlasterror follows it; the reply to 9 then
// gives the insert error 11000 and a 4 ms duration.
TEST_F(ConnTest, GetLastErrorLendsItsIdToTheWrite) {
  Req(0, {Insert(0), GetLastError(9)});
  EXPECT_TRUE(Drain().empty());
  Rsp(4, {Msg(kOpReply, 50, 9, ReplyBody(2, 0, {R"({"code": 11000})"}))});
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 1u) << "no event of its own for the getlasterror";
  EXPECT_EQ(evs[0]->Verb(), "insert");
  EXPECT_EQ(evs[0]->Digest(), "insert into shop.orders");
  EXPECT_EQ(evs[0]->Database(), "shop.orders");
  EXPECT_EQ(evs[0]->Error(), "11000");
  EXPECT_EQ(evs[0]->GetDuration(), milliseconds(4));
  EXPECT_TRUE(evs[0]->TextIsEmpty());
  EXPECT_EQ(evs[0]->Text(), "");
}

// With a find after it instead of a getlasterror, the insert is sent at once with zero duration,
// and the find stays pending.
TEST_F(ConnTest, WriteWithoutGetLastErrorIsSentAtOnce) {
  Req(0, {Insert(0), Find(3)});
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Verb(), "insert");
  EXPECT_EQ(evs[0]->GetDuration(), Duration(0));
  EXPECT_EQ(conn_.PendingCount(), 1u) << "the find read ahead is processed too";
}

// An unacknowledged OP_MSG write (moreToCome) is answered by nothing: its event
// goes out at once with no duration instead of waiting for the connection's end
// and then taking the time of a later reply.
TEST_F(ConnTest, MoreToComeIsSentAtOnce) {
  // The moreToCome bit of the OP_MSG flags.
  constexpr uint32_t kMoreToCome = 2;
  // Finishing one exchange first puts the write in a later request turn, after the connection has
  // already seen a reply.
  Req(0, {Find(1)});
  Rsp(1, {Ok(2, 1)});
  ASSERT_EQ(Drain().size(), 1u);
  Req(10,
      {Msg(kOpMsg, 5, 0,
           MsgBody(R"({"insert": "orders", "documents": [{"a": 1}], "$db": "shop"})", kMoreToCome)),
       Find(6)});
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Verb(), "insert");
  EXPECT_EQ(evs[0]->GetDuration(), Duration(0));
  // This reply answers only the find (6); the write (5) was already sent, and nothing stays
  // pending.
  Rsp(25, {Ok(3, 6)});
  evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Verb(), "find");
  EXPECT_EQ(conn_.PendingCount(), 0u);
}

// Thirty-three finds against a table of 32: the oldest, collection first, is pushed out and sent
// unanswered, and the 32 later ones stay pending.
TEST_F(ConnTest, PendingTableKeepsAtMost32) {
  std::vector<Bytes> msgs;
  for (uint32_t id = 1; id <= 33; ++id) msgs.push_back(Find(id, id == 1 ? "first" : "later"));
  Req(0, msgs);
  EXPECT_EQ(conn_.PendingCount(), 32u);
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->collection, "first");
}

// A reply to 99 matches nothing: the state turns corrupted and the pending find is dropped unsent.
// Replies are ignored until a request turn arrives, so the new find's duration runs from 3 to 5
// ms.
TEST_F(ConnTest, UnmatchedReplyCorruptsUntilTheNextRequest) {
  Req(0, {Find(7)});
  Rsp(1, {Ok(100, 99)});
  EXPECT_EQ(conn_.State(), ST_CORRUPTED_RSP);
  EXPECT_EQ(conn_.PendingCount(), 0u);
  EXPECT_TRUE(Drain().empty()) << "pendings of a corrupted connection are dropped";
  Rsp(2, {Ok(101, 7)});  // replies are dropped while corrupted
  EXPECT_EQ(conn_.State(), ST_CORRUPTED_RSP);
  Req(3, {Find(8)});
  EXPECT_EQ(conn_.State(), ST_REQ_PROCESSED);
  Rsp(5, {Ok(102, 8)});
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->GetDuration(), milliseconds(2));
}

// A message whose header and length are sound and whose bytes were all read,
// but whose body cannot be used, is skipped alone: the requests pending on the
// connection and the rest of the batch are kept, and the reply that answers it
// is skipped in turn instead of being taken for a stray reply.
TEST_F(ConnTest, UnreadableBodyIsSkippedAlone) {
  struct Case {
    const char* name;
    Bytes wire;  // request id 5
  };
  const std::vector<Case> cases = {
      {"kill cursors with 32-bit cursor ids",
       Msg(kOpMsg, 5, 0,
           MsgBody(R"({"killCursors": "orders", "cursors": [1, 2], "$db": "shop"})"))},
      {"legacy query with unknown flag bits", Msg(kOpQuery, 5, 0, QueryBody("a.b", "{}", 0x100))},
      {"an opcode that is never accepted", Msg(kOpGetByOid, 5, 0, Bytes(4, 0))},
      {"zstd compression",
       Msg(kOpCompressed, 5, 0, Body().I32(kOpMsg).I32(10).U8(3).Raw(Bytes(10, 0)))},
      {"snappy that does not decode",
       Msg(kOpCompressed, 5, 0, Body().I32(kOpMsg).I32(3).U8(1).Raw(Bytes{0x03, 0x01, 0x00}))},
  };
  for (const auto& c : cases) {
    // A fresh decoder per case keeps no state between cases; the skipped-message counter is
    // process-wide, so each check compares with its value before the case.
    MongoDBConnectionState conn(events_);
    const uint64_t skipped = SkippedMessageCount();
    // The batch is cut into 40-byte segments, so messages straddle segment edges and framing must
    // read across them.
    tcp::TcpStream req = StreamOf(Chunks(Concat({Find(1, "a"), c.wire, Find(3, "b")}), 40));
    tcp::TcpReader rq(req);
    EXPECT_EQ(conn.OnRequest(At(0), &rq), tcp::DecoderResponse::kDone) << c.name;
    EXPECT_EQ(conn.State(), ST_REQ_PROCESSED) << c.name;
    EXPECT_EQ(conn.PendingCount(), 2u) << c.name;
    EXPECT_EQ(SkippedMessageCount(), skipped + 1) << c.name;
    // The reply to 5 answers the skipped request and is skipped in turn; replies 10 and 12 find
    // requests 1 and 3.
    tcp::TcpStream rsp = StreamOf({Concat({Ok(10, 1), Ok(11, 5), Ok(12, 3)})});
    tcp::TcpReader rr(rsp);
    EXPECT_EQ(conn.OnResponse(At(4), &rr), tcp::DecoderResponse::kDone) << c.name;
    EXPECT_EQ(conn.State(), ST_RSP_PROCESSED) << c.name;
    auto evs = Drain();
    ASSERT_EQ(evs.size(), 2u) << c.name;
    EXPECT_EQ(evs[0]->collection, "a") << c.name;
    EXPECT_EQ(evs[1]->collection, "b") << c.name;
    EXPECT_EQ(evs[1]->GetDuration(), milliseconds(4)) << c.name;
  }
}

// On the reply side the same holds: an unreadable reply is skipped, the next
// one still finds its request, and the request it answered stays pending.
TEST_F(ConnTest, UnreadableReplyIsSkippedAlone) {
  // The OP_REPLY with flags 16 and no documents is skipped, so request 1 stays pending, while
  // reply 11 still finds request 2.
  Req(0, {Find(1, "a"), Find(2, "b")});
  Rsp(3, {Msg(kOpReply, 10, 1, ReplyBody(16, 0, {})), Ok(11, 2)});
  EXPECT_EQ(conn_.State(), ST_RSP_PROCESSED);
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->collection, "b");
  EXPECT_EQ(conn_.PendingCount(), 1u);
}

TEST_F(ConnTest, GarbageInTheMiddleOfABatchDropsThePendings) {
  // Unlike a skipped message, this one in mid-batch leaves the connection in corrupted request
  // state and drops both pending finds unsent.
  Bytes junk = Msg(4242, 1, 0, Bytes(8, 0));
  Req(0, {Find(7), junk, Find(8)});
  EXPECT_EQ(conn_.State(), ST_CORRUPTED_REQ);
  EXPECT_EQ(conn_.PendingCount(), 0u);
  EXPECT_TRUE(Drain().empty());
}

// A reply left incomplete saves an offset into the reply buffer; garbage in
// the next request must not make the corruption dump read from it.
TEST_F(ConnTest, CorruptionDumpAfterAnIncompleteReply) {
  // The reply to 7 completes, but only 10 bytes of the reply to 8 arrive, leaving find 8 pending
  // and the response side mid-message.
  Req(0, {Find(7), Find(8)});
  Bytes second = Ok(101, 8);
  Rsp(1, {Ok(100, 7), Bytes(second.begin(), second.begin() + 10)});
  EXPECT_EQ(conn_.State(), ST_RSP_PROCESSING);
  // Debug level makes the corruption dump run; the old level is restored afterwards so it does not
  // leak into other tests.
  const int level = log::Level();
  log::SetLevel(log::kDebug);
  // A garbage request with an empty body still ends the turn as done, with the connection
  // corrupted.
  EXPECT_EQ(Req(2, {Msg(4242, 1, 0, {})}), tcp::DecoderResponse::kDone);
  log::SetLevel(level);
  EXPECT_EQ(conn_.State(), ST_CORRUPTED_REQ);
}

// The GET makes no event on its request turn; it waits in ST_HTTP_SEEN for the response turn,
// whose time gives the 3 ms duration. The text keeps the request's lines without their CR and
// without the blank line that ends the headers.
TEST_F(ConnTest, HttpGetIsReportedOnceOnTheResponseSide) {
  std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(Req(0, {FromText(get)}), tcp::DecoderResponse::kDone);
  EXPECT_EQ(conn_.State(), ST_HTTP_SEEN);
  EXPECT_TRUE(Drain().empty());
  Rsp(3, {FromText("HTTP")});
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  auto& e = *evs[0];
  EXPECT_EQ(e.Error(), "HTTP_TO_NATIVE_PORT");
  EXPECT_EQ(e.Digest(), "http detected in native driver port");
  EXPECT_EQ(e.QueryID(), digest::DigestID("http detected in native driver port"));
  EXPECT_EQ(e.Verb(), "invalid");
  EXPECT_EQ(e.Database(), "unknown_database");
  EXPECT_EQ(e.Text(), "HTTP detected in native driver port:\nGET / HTTP/1.1\nHost: x");
  EXPECT_EQ(e.GetDuration(), milliseconds(3));
  // The connection is ignored from now on.
  Req(4, {Find(7)});
  Rsp(5, {Ok(1, 7)});
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(conn_.State(), ST_HTTP_REPORTED);
}

// Offered as a request, this record makes the decoder answer kEncrypted instead of kDone.
TEST_F(ConnTest, TlsGivesTheConnectionUp) {
  Bytes hello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc,
                 0x03, 0x03, 1,    2,    3,    4,    5,    6};
  EXPECT_EQ(Req(0, {hello}), tcp::DecoderResponse::kEncrypted);
}

// The user parsed from the saslStart payload is set on the connection once its reply is read. The
// saslStart's own event keeps the unknown user, since an event takes the user current when its
// request was read. OnClear restores the unknown user.
TEST_F(ConnTest, SaslStartSetsTheUserOfLaterEvents) {
  const char* sasl =
      R"({"saslStart": 1, "mechanism": "SCRAM-SHA-256",
          "payload": {"$binary": {"base64": "biwsbj1hbGljZSxyPW5vbmNl", "subType": "00"}},
          "$db": "admin"})";  // "n,,n=alice,r=nonce"
  Req(0, {Msg(kOpMsg, 1, 0, MsgBody(sasl))});
  Rsp(1, {Msg(kOpMsg, 2, 1, MsgBody(R"({"conversationId": 1, "done": false, "ok": 1})"))});
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->User(), "unknown_user");
  EXPECT_EQ(conn_.User(), "alice");
  Req(2, {Find(3)});
  Rsp(3, {Ok(4, 3)});
  evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->User(), "alice");

  conn_.OnClear();
  EXPECT_EQ(conn_.User(), "unknown_user");
}

// A failed authenticate counts as one warning and leaves the user unknown; only the second
// attempt, answered with ok 1, sets the user.
TEST_F(ConnTest, FailedAuthenticationKeepsTheUser) {
  Req(0, {Msg(kOpQuery, 1, 0,
              QueryBody("admin.$cmd", R"({"authenticate": 1, "user": "bob", "key": "k"})"))});
  Rsp(1, {Msg(kOpReply, 2, 1, ReplyBody(0, 0, {R"({"ok": 0, "errmsg": "auth failed"})"}))});
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Warnings(), 1u);
  EXPECT_EQ(conn_.User(), "unknown_user");
  Req(2, {Msg(kOpQuery, 3, 0,
              QueryBody("admin.$cmd", R"({"authenticate": 1, "user": "bob", "key": "k"})"))});
  Rsp(3, {Msg(kOpReply, 4, 3, ReplyBody(0, 0, {R"({"ok": 1})"}))});
  EXPECT_EQ(conn_.User(), "bob");
}

// Legacy get-more body: flags 0, the namespace, number to return 0, then the cursor id.
Bytes GetMore(uint32_t id, int64_t cursor) {
  return Msg(kOpGetMore, id, 0, Body().I32(0).CStr("shop.orders").I32(0).I64(cursor));
}

// The reply opens cursor 555, tracked with the query's digest. A get-more on it reuses that digest
// and query id as a fetch, and killing it makes a close event. A later get-more on 555 finds no
// cursor and falls back to an unknown-args find digest.
TEST_F(ConnTest, CursorsFollowTheQueryThatOpenedThem) {
  Req(0, {Msg(kOpQuery, 1, 0, QueryBody("shop.orders", R"({"status": "A"})"))});
  Rsp(1, {Msg(kOpReply, 2, 1, ReplyBody(0, 555, {R"({"x": 1})"}))});
  auto opened = Drain();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]->Database(), "shop");
  EXPECT_EQ(opened[0]->collection, "orders");
  EXPECT_THAT(opened[0]->Digest(), StartsWith("orders.find("));

  Req(2, {GetMore(3, 555)});
  Rsp(3, {Msg(kOpReply, 4, 3, ReplyBody(0, 555, {R"({"x": 2})"}))});
  auto more = Drain();
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0]->Action(), "fetch");
  EXPECT_EQ(more[0]->Digest(), opened[0]->Digest());
  EXPECT_EQ(more[0]->QueryID(), opened[0]->QueryID());
  EXPECT_EQ(more[0]->Database(), "shop.orders");

  // Legacy kill-cursors body: flags 0, a count of one, then cursor 555; it needs no reply, so its
  // event is drained without a response turn.
  Req(4, {Msg(kOpKillCursors, 5, 0, Body().I32(0).I32(1).I64(555))});
  auto killed = Drain();
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(killed[0]->Digest(), "kill cursors");
  EXPECT_EQ(killed[0]->Action(), "close");
  EXPECT_EQ(killed[0]->Verb(), "kill");
  EXPECT_EQ(killed[0]->QueryID(), 0xe059bfb297bde0ecULL);

  Req(5, {GetMore(6, 555)});
  Rsp(6, {Msg(kOpReply, 7, 6, ReplyBody(1, 0, {}))});
  auto unknown = Drain();
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0]->Digest(), "shop.orders.find(unknown args)");
  EXPECT_EQ(unknown[0]->Verb(), "find");
}

// Digest texts of every request kind, at the default longest digest length and
// at a short one that every kind must honour, cutting its whole text (a prefix
// or list added after the command parser's cut included) and marking it.
TEST_F(ConnTest, DigestTextsOfEveryRequestKind) {
  // max_length and truncated default to the longest digest and no cut, so only the short-length
  // rows set them.
  struct Case {
    const char* name;
    Bytes wire;
    std::string digest;
    std::string verb;
    int64_t max_length = static_cast<int64_t>(digest::kDefaultMaxDigestLength);
    bool truncated = false;
  };
  const Bytes restaurants = Msg(kOpQuery, 1, 0, QueryBody("test.restaurants", "{}"));
  const Bytes projection =
      Msg(kOpQuery, 1, 0,
          Body().I32(0).CStr("shop.orders").I32(0).I32(0).Json("{}").Json(R"({"z": 1, "y": 1})"));
  // At length 12, "restaurants.find()" (18 characters) is cut to its first 12, "restaurants.", and
  // marked truncated, while at length 18 it fits whole and is not marked.
  const std::vector<Case> cases = {
      {"delete one, empty selector",
       Msg(kOpDelete, 0, 0, Body().I32(0).CStr("shop.orders").I32(1).Json("{}")),
       "delete from shop.orders limit 1", "delete"},
      {"delete where",
       Msg(kOpDelete, 0, 0, Body().I32(0).CStr("shop.orders").I32(0).Json(R"({"b": 1, "a": 2})")),
       "delete from shop.orders where [a,b]", "delete"},
      {"update at the default strip level",
       Msg(kOpUpdate, 0, 0,
           Body()
               .I32(0)
               .CStr("shop.orders")
               .I32(0)
               .Json(R"({"k": 1})")
               .Json(R"({"$set": {"v": 1}})")),
       "update shop.orders where [k] set [?]", "update"},
      {"query with projection",
       Msg(kOpQuery, 0, 0,
           Body().I32(0).CStr("shop.orders").I32(0).I32(0).Json("{}").Json(R"({"z": 1, "y": 1})")),
       "orders.find() : [y,z]", "find"},
      {"empty find on a three-part namespace", Msg(kOpQuery, 0, 0, QueryBody("a.b.c", "{}")),
       "c.find()", "find"},
      {"empty find on a system collection",
       Msg(kOpQuery, 0, 0, QueryBody("db.system.namespaces", "{}")), "db.system.namespaces.find()",
       "find"},
      {"legacy find cut after its collection prefix", restaurants, "restaurants.", "find", 12,
       true},
      {"legacy find exactly at the length", restaurants, "restaurants.find()", "find", 18},
      {"legacy find with a projection, cut", projection, "orders.find(", "find", 12, true},
      {"legacy command", Msg(kOpQuery, 1, 0, QueryBody("admin.$cmd", R"({"ismaster": 1})")),
       "ismaster()", "ismaster", 12},
      {"command parser's own cut", Find(1), "orders.find(", "find", 12, true},
      {"insert", Insert(0), "insert into ", "insert", 12, true},
      {"update",
       Msg(kOpUpdate, 0, 0,
           Body().I32(0).CStr("s.o").I32(0).Json(R"({"k": 1})").Json(R"({"v": 1})")),
       "update s.o w", "update", 12, true},
      {"delete", Msg(kOpDelete, 0, 0, Body().I32(0).CStr("shop.orders").I32(1).Json("{}")),
       "delete from ", "delete", 12, true},
      {"get_more of an unknown cursor", GetMore(1, 5), "shop.orders.", "find", 12, true},
      {"kill cursors exactly at the length", Msg(kOpKillCursors, 0, 0, Body().I32(0).I32(1).I64(5)),
       "kill cursors", "kill", 12},
      {"database-level aggregation, which names no collection",
       Msg(kOpMsg, 1, 0,
           MsgBody(R"({"aggregate": 1, "pipeline": [{"$currentOp": {}}], "cursor": {},
                       "$db": "admin"})")),
       "aggregate(pipeline:{$currentop:{}}, cursor:{})", "aggregate"},
      {"HTTP on the port", FromText("GET / HTTP/1.1\r\n\r\n"), "http detecte", "invalid", 12, true},
  };
  // Each case sets the process digest settings for its scope and gets a fresh decoder; none gets a
  // reply turn, so OnClear sends what the request left pending.
  for (const auto& c : cases) {
    digest::DecodeSettings d;
    d.SetMaxDigestLength(c.max_length);
    const digest::testing::ScopedProcessSettings scoped(d);
    MongoDBConnectionState conn(events_);
    tcp::TcpStream s = StreamOf({c.wire});
    tcp::TcpReader r(s);
    conn.OnRequest(At(0), &r);
    conn.OnClear();  // flushes what is pending
    auto evs = Drain();
    ASSERT_EQ(evs.size(), 1u) << c.name;
    EXPECT_EQ(evs[0]->Digest(), c.digest) << c.name;
    EXPECT_EQ(evs[0]->QueryID(), digest::DigestID(c.digest)) << c.name;
    EXPECT_EQ(evs[0]->DigestIsTruncated(), c.truncated) << c.name;
    EXPECT_EQ(evs[0]->Verb(), c.verb) << c.name;
  }
}

// With flags 2, the code becomes the error text: a string is kept as it is, a missing code gives
// NOCODE, and a code of another type gives UNK- and its type name. With flags 0, an errmsg of any
// type counts as one warning.
TEST_F(ConnTest, ReplyErrorCodes) {
  struct Case {
    int32_t flags;
    std::string doc;
    std::string error;
    uint32_t warnings;
  };
  const std::vector<Case> cases = {
      {2, R"({"$err": "x", "code": 11000})", "11000", 0},
      {2, R"({"$err": "x", "code": "E1"})", "E1", 0},
      {2, R"({"$err": "x"})", "NOCODE", 0},
      {2, R"({"$err": "x", "code": 1.5})", "UNK-float64", 0},
      {2, R"({"$err": "x", "code": {"$numberLong": "7"}})", "UNK-int64", 0},
      {0, R"({"ok": 0, "errmsg": "no such cmd"})", "", 1},
      {0, R"({"ok": 0, "errmsg": 5})", "", 1},
      {0, R"({"ok": 1})", "", 0},
  };
  // Ids advance by one per case, so each reply answers only that case's request.
  uint32_t id = 1;
  for (const auto& c : cases) {
    Req(0, {Msg(kOpQuery, id, 0, QueryBody("admin.$cmd", R"({"ping": 1})"))});
    Rsp(1, {Msg(kOpReply, id + 1000, id, ReplyBody(c.flags, 0, {c.doc}))});
    auto evs = Drain();
    ASSERT_EQ(evs.size(), 1u) << c.doc;
    EXPECT_EQ(evs[0]->Error(), c.error) << c.doc;
    EXPECT_EQ(evs[0]->Warnings(), c.warnings) << c.doc;
    ++id;
  }
  // A warning on a command that ignores them is not counted.
  Req(0, {Msg(kOpQuery, 90, 0, QueryBody("admin.$cmd", R"({"replSetGetStatus": 1})"))});
  Rsp(1, {Msg(kOpReply, 91, 90,
              ReplyBody(0, 0, {R"({"ok": 0, "errmsg": "not running with --replSet"})"}))});
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Warnings(), 0u);
}

// A response call with a null reader ends the stream: the pending find is sent, timed up to that
// call (7 ms). OnReset likewise sends the pending find and leaves the state ST_RESET.
TEST_F(ConnTest, EndOfStreamAndResetFlushPendings) {
  Req(0, {Find(1)});
  EXPECT_EQ(conn_.OnResponse(At(7), nullptr), tcp::DecoderResponse::kDone);
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->GetDuration(), milliseconds(7));

  Req(10, {Find(2)});
  conn_.OnReset();
  EXPECT_EQ(conn_.State(), ST_RESET);
  ASSERT_EQ(Drain().size(), 1u);
}

// Reads a captured message from the source tree's test data; a missing file fails the expectation
// and yields no bytes.
Bytes ReadData(const std::string& name) {
  std::ifstream f(std::string(NB_SOURCE_DIR) + "/tests/data/mongo/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Real driver traffic: requests and their replies decode to one event each.
TEST_F(ConnTest, CapturedExchanges) {
  struct Case {
    const char* req;
    const char* rsp;
    const char* verb;
    const char* database;
  };
  const std::vector<Case> cases = {
      {"packetbeat_1req.bin", "packetbeat_1res.bin", "find", "testdb"},
      {"packetbeat_2req.bin", "packetbeat_2res.bin", "find", "testdb"},
      {"packetbeat_3req.bin", "packetbeat_3res.bin", "find", "testdb"},
      {"ferretdb_handshake1.bin", "ferretdb_handshake2.bin", "ismaster", "admin"},
      {"ferretdb_handshake5.bin", "ferretdb_handshake6.bin", "buildinfo", "admin"},
  };
  for (const auto& c : cases) {
    Bytes req = ReadData(c.req);
    Bytes rsp = ReadData(c.rsp);
    EXPECT_EQ(Offer(true, 0, Chunks(req, 50)), tcp::DecoderResponse::kDone) << c.req;
    EXPECT_EQ(Offer(false, 2, Chunks(rsp, 50)), tcp::DecoderResponse::kDone) << c.rsp;
    auto evs = Drain();
    ASSERT_EQ(evs.size(), 1u) << c.req;
    EXPECT_EQ(evs[0]->Verb(), c.verb) << c.req;
    EXPECT_EQ(evs[0]->Database(), c.database) << c.req;
    EXPECT_EQ(evs[0]->Error(), "") << c.req;
    EXPECT_FALSE(evs[0]->Text().empty()) << c.req;
  }
  EXPECT_EQ(conn_.State(), ST_RSP_PROCESSED);
}

// The captured multi-section insert is flushed by OnClear into one insert event on collection
// actor. The fuzz capture is then skipped as one message, leaving nothing pending and the state
// normal.
TEST_F(ConnTest, CapturedMultiSectionInsertAndRejectedFuzzInput) {
  Req(0, {ReadData("ferretdb_import.bin")});
  conn_.OnClear();
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Verb(), "insert");
  EXPECT_EQ(evs[0]->collection, "actor");

  // Its header and length are sound: the message alone is dropped and counted.
  const uint64_t skipped = SkippedMessageCount();
  Req(1, {ReadData("ferretdb_msg_fuzz1.bin")});
  EXPECT_EQ(SkippedMessageCount(), skipped + 1);
  EXPECT_EQ(conn_.State(), ST_REQ_PROCESSED);
  EXPECT_EQ(conn_.PendingCount(), 0u);
}

// A released state goes back to this thread's spares, so the next MakeQueryState returns the same
// address.
TEST(QueryStateSpares, AReleasedStateComesBackCleared) {
  // A state given back and taken again on one thread is the same storage, with
  // nothing of its last request left: its event let go, its texts empty and a
  // large one's storage not kept.
  QueryStatePtr a = MakeQueryState();
  const QueryState* at = a.get();
  a->evt = std::make_shared<MongoQueryEvent>();
  const std::weak_ptr<MongoQueryEvent> evt = a->evt;
  a->method = "saslstart";
  a->metArg = std::string(1000, 'x');
  a->cursorID = 7;
  a->reqID = 9;
  a.reset();
  // The weak pointer shows that releasing the state let go of its event.
  EXPECT_TRUE(evt.expired());
  QueryStatePtr b = MakeQueryState();
  ASSERT_EQ(b.get(), at);
  EXPECT_EQ(b->evt, nullptr);
  EXPECT_EQ(b->method, "");
  EXPECT_EQ(b->metArg, "");
  // A capacity under 1000 shows that the long text's storage was freed, not just emptied.
  EXPECT_LT(b->metArg.capacity(), 1000u);
  EXPECT_EQ(b->cursorID, 0u);
  EXPECT_EQ(b->reqID, 0u);
}

}  // namespace
}  // namespace nb::mongo
