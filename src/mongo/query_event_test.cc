/*
 * Tests for MongoQueryEvent. They check how the per-thread ring reuses and clears events, and what
 * Text() and Internal() return for captured requests. They also cover how process settings
 * withhold request texts, that equal digests share an identifier, the strict slow-query
 * comparison, and how server-variable records set the threshold. Most tests build their event with
 * EventOf, which runs one request through a real connection state and takes the event from its
 * queue.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "digest/digest_id.h"
#include "digest/process_settings.h"
#include "digest/testing_process_settings.h"
#include "mongo/connection_state.h"
#include "mongo/mongo_test_util.h"
#include "mongo/server_variables.h"

namespace nb::mongo {
namespace {

using namespace nb::mongo::testing;  // NOLINT(google-build-using-namespace)
using std::chrono::milliseconds;

// The event a single request makes once the connection is flushed.
std::shared_ptr<MongoQueryEvent> EventOf(const Bytes& wire) {
  EventQueue events(4);
  MongoDBConnectionState conn(events);
  tcp::TcpStream s = StreamOf({wire});
  tcp::TcpReader r(s);
  conn.OnRequest(tcp::Time(milliseconds(5)), &r);
  // Without this flush a request still awaiting its reply stays pending, and TryRecv would find
  // nothing.
  conn.OnClear();
  std::shared_ptr<QueryEvent> e;
  EXPECT_EQ(events.TryRecv(e), base::RecvStatus::kValue);
  // Null if the queued event were of another class; the tests that dereference the result rely on
  // it being a MongoQueryEvent.
  return std::dynamic_pointer_cast<MongoQueryEvent>(e);
}

// An event comes back from the thread's ring only once nobody holds it, and
// then as a default one: nothing of its last use shows.
TEST(QueryEventTest, RingHandsOutOnlyReleasedEventsCleared) {
  std::vector<std::shared_ptr<MongoQueryEvent>> held;
  // All three are still held when taken, so each is a distinct record that the ring cannot hand
  // out again yet.
  for (int i = 0; i < 3; ++i) held.push_back(NewMongoQueryEvent());
  MongoQueryEvent* const first = held[0].get();
  MongoQueryEvent* const still_held = held[1].get();
  // The first of a finished request's events, filled everywhere.
  *held[0] = std::move(*EventOf(Msg(kOpMsg, 1, 0, MsgBody(R"({"find": "c", "$db": "d"})"))));
  MongoQueryEvent& filled = *held[0];
  // Renders and caches the text, so both uncookedText and text are set, as the asserts below
  // require.
  filled.Text();
  // Every field away from its default, so that one the reuse leaves shows.
  filled.query = 7;
  filled.database = "d";
  filled.collection = "c";
  filled.origin = "10.0.0.1:5000";
  filled.user = "alice";
  filled.action = "query";
  filled.verb = "find";
  filled.digest = "c.find()";
  filled.errors = "E11000 a long error name past the short-string size";
  filled.tags = {{"app", "web"}};
  filled.timestamp = TimePoint(std::chrono::seconds(1));
  filled.duration = Duration(5);
  filled.warnings = 1;
  filled.requestID = 9;
  filled.truncated = true;
  filled.itsAfind = true;
  filled.textEmptyReason = "payload-too-long";
  ASSERT_TRUE(filled.uncookedText);
  ASSERT_FALSE(filled.text.empty());
  held[2]->text.assign(kKeptTextCapacity + 1, 'x');  // the text of a large insert
  MongoQueryEvent* const large = held[2].get();
  // Only the ring's own reference remains for these two, which makes them reusable. held[1] keeps
  // a second reference, so Take must skip it.
  held[0].reset();
  held[2].reset();
  const MongoQueryEvent fresh;
  bool first_back = false, large_back = false;
  std::vector<std::shared_ptr<MongoQueryEvent>> taken;  // held, so none comes back twice
  // The loop expects both released events back within four takes. A still-held event met on the
  // way is skipped, and a new one is made in its place.
  for (int i = 0; i < 4; ++i) {
    std::shared_ptr<MongoQueryEvent> e = taken.emplace_back(NewMongoQueryEvent());
    ASSERT_NE(e.get(), still_held);
    if (e.get() == large) {
      large_back = true;
      EXPECT_LE(e->text.capacity(), kKeptTextCapacity) << "a large text's storage is given back";
    }
    if (e.get() != first) continue;
    first_back = true;
    // 40 is below the 51-character error text, so a capacity this large shows clearText cleared
    // the string without swapping its storage away.
    EXPECT_GE(e->errors.capacity(), 40u) << "the text's storage is kept";
    EXPECT_EQ(e->QueryID(), fresh.QueryID());
    EXPECT_EQ(e->Database(), fresh.Database());
    // collection has no getter in the interface, so the field itself is compared.
    EXPECT_EQ(e->collection, fresh.collection);
    EXPECT_EQ(e->Origin(), fresh.Origin());
    EXPECT_EQ(e->User(), fresh.User());
    EXPECT_EQ(e->Action(), fresh.Action());
    EXPECT_EQ(e->Verb(), fresh.Verb());
    EXPECT_EQ(e->Digest(), fresh.Digest());
    EXPECT_EQ(e->Error(), fresh.Error());
    EXPECT_EQ(e->Tags(), fresh.Tags());
    EXPECT_EQ(e->uncookedText, nullptr);
    EXPECT_EQ(e->Timestamp(), fresh.Timestamp());
    EXPECT_EQ(e->GetDuration(), fresh.GetDuration());
    EXPECT_EQ(e->Warnings(), fresh.Warnings());
    EXPECT_EQ(e->requestID, fresh.requestID);
    EXPECT_EQ(e->DigestIsTruncated(), fresh.DigestIsTruncated());
    EXPECT_EQ(e->itsAfind, fresh.itsAfind);
    EXPECT_EQ(e->TextEmptyReason(), fresh.TextEmptyReason());
    // clearForReuse cleared both text and uncookedText, so nothing is left to render.
    EXPECT_TRUE(e->TextIsEmpty());
    EXPECT_EQ(e->Text(), "");
    // With no uncookedText there is no raw request, so Internal returns nullopt.
    EXPECT_FALSE(e->Internal());
  }
  EXPECT_TRUE(first_back) << "the released event did not come back";
  EXPECT_TRUE(large_back) << "the released event did not come back";
}

TEST(QueryEventTest, InternalOfAnOpMsgFind) {
  const std::string body = R"({"find": "c", "filter": {"a": 1}, "$db": "d"})";
  auto e = EventOf(Msg(kOpMsg, 1, 0, MsgBody(body)));
  ASSERT_NE(e, nullptr);
  auto m = e->Internal();
  ASSERT_TRUE(m.has_value());
  // Three keys: bson, collection (non-empty "c") and find (the request is a find).
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ(m->at("bson"), Doc(body)) << "the request document exactly as captured";
  EXPECT_EQ(m->at("collection"), FromText("c"));
  EXPECT_EQ(m->at("find"), Bytes{1});
  EXPECT_FALSE(e->TextIsEmpty());
  // Rendered as a find: every element stays, the verb's own included.
  EXPECT_EQ(e->Text(), R"(c.find({"find":"c"},{"filter":[{"a":1}]},{"$db":"d"}))");
  EXPECT_EQ(e->Text(), e->Text()) << "rendered once, then cached";
}

TEST(QueryEventTest, OversizedQueryDocumentKeepsNoText) {
  std::shared_ptr<MongoQueryEvent> big, small;
  {
    // With the limit at 20, the larger query document gets no renderer, which SetRenderer records
    // as payload-too-long; the smaller one keeps its renderer.
    const digest::testing::ScopedProcessSettings at20({.max_important_sample_length = 20});
    big = EventOf(Msg(kOpQuery, 1, 0, QueryBody("shop.orders", R"({"status": "ABCDEFGHIJ"})")));
    small = EventOf(Msg(kOpQuery, 1, 0, QueryBody("shop.orders", R"({"s": 1})")));
  }
  EXPECT_EQ(big->TextEmptyReason(), "payload-too-long");
  // No renderer also means no raw bytes for Internal.
  EXPECT_FALSE(big->Internal().has_value());
  EXPECT_TRUE(big->TextIsEmpty());
  EXPECT_EQ(small->TextEmptyReason(), "");
  ASSERT_TRUE(small->Internal().has_value());
  // The legacy query is parsed as a find, so itsAfind adds the find key.
  EXPECT_EQ(small->Internal()->count("find"), 1u);
}

// A reader that never reads texts has the decoders keep no request bytes:
// the events of every kind of request that has a text then carry none.
TEST(QueryEventTest, RequestTextsNotKeptWhenNoReaderWantsThem) {
  const Bytes requests[] = {
      Msg(kOpMsg, 1, 0, MsgBody(R"({"find": "c", "filter": {"a": 1}, "$db": "d"})")),
      Msg(kOpQuery, 1, 0, QueryBody("shop.orders", R"({"s": 1})")),
      Msg(kOpCommand, 1, 0, Body().CStr("db").CStr("count").Json(R"({"count": "c"})")),
  };
  for (const Bytes& wire : requests) {
    std::shared_ptr<MongoQueryEvent> kept = EventOf(wire), dropped;
    {
      // Only `dropped` is made under this setting; `kept` was built before the scope opened.
      const digest::testing::ScopedProcessSettings no_texts({.keep_request_texts = false});
      dropped = EventOf(wire);
    }
    EXPECT_FALSE(kept->TextIsEmpty());
    EXPECT_TRUE(dropped->TextIsEmpty());
    EXPECT_EQ(dropped->Text(), "");
    EXPECT_FALSE(dropped->Internal().has_value());
    EXPECT_EQ(dropped->Digest(), kept->Digest()) << "the digest does not depend on the text";
    EXPECT_EQ(dropped->QueryID(), kept->QueryID());
  }
}

TEST(QueryEventTest, InsertHasNoText) {
  // Legacy inserts go through LegacyWrite, which sets no renderer, so the event never has a text
  // or a textEmptyReason.
  auto e = EventOf(Msg(kOpInsert, 0, 0, Body().I32(0).CStr("shop.orders").Json(R"({"a": 1})")));
  EXPECT_TRUE(e->TextIsEmpty());
  EXPECT_EQ(e->Text(), "");
  EXPECT_EQ(e->Verb(), "insert");
  EXPECT_EQ(e->Action(), "query");
  EXPECT_FALSE(e->Internal().has_value());
}

TEST(QueryEventTest, EqualDigestsHaveEqualIds) {
  // The two requests differ only in the filter's value. The digest leaves values out, so digests
  // and identifiers match while the full texts differ.
  auto a = EventOf(Msg(kOpMsg, 1, 0, MsgBody(R"({"find": "c", "filter": {"a": 1}, "$db": "d"})")));
  auto b =
      EventOf(Msg(kOpMsg, 1, 0, MsgBody(R"({"find": "c", "filter": {"a": "zz"}, "$db": "d"})")));
  EXPECT_EQ(a->Digest(), b->Digest());
  EXPECT_NE(a->Text(), b->Text());
  EXPECT_EQ(a->QueryID(), b->QueryID());
}

TEST(QueryEventTest, SlowQueryFlagIsStrictlyAboveTheThreshold) {
  const digest::testing::ScopedProcessSettings scoped;
  (void)digest::ExchangeSlowQueryThreshold(milliseconds(100));
  MongoQueryEvent e;
  // Exactly at the threshold is not slow, because SlowQueryFlag compares with a strict
  // greater-than.
  e.duration = milliseconds(100);
  EXPECT_FALSE(e.SlowQueryFlag());
  // One nanosecond over the threshold makes the query slow.
  e.duration += Duration(1);
  EXPECT_TRUE(e.SlowQueryFlag());
}

TEST(QueryEventTest, ServerVariablesSetTheThreshold) {
  const digest::testing::ScopedProcessSettings scoped;
  (void)digest::ExchangeSlowQueryThreshold(std::chrono::seconds(1));
  ServerVariableQueue q(kServerVariableQueueCapacity);
  const std::vector<MetricAgentData> records = {
      {1, "slowOpThresholdMs", "250"}, {1, "slowOpThresholdMs", "abc"},  // not a number: ignored
      {1, "slowOpThresholdMs", "0"},                                     // below 1: ignored
      {1, "slowOpThresholdMs", "12x"},                                   // trailing junk: ignored
      {1, "otherVariable", "7"},       {2, "slowOpThresholdMs", "9"},    // not a server variable
  };
  for (const auto& r : records) ASSERT_TRUE(q.Send(r));
  // Closing first lets ListenServerVariables return once the queue is drained rather than wait for
  // more records.
  q.Close();
  ListenServerVariables(q);
  // 250 is the only valid type-1 slowOpThresholdMs value. The later invalid values are rejected,
  // and the other records are only logged, so 250 stays.
  EXPECT_EQ(digest::SlowQueryThreshold(), milliseconds(250));
}

}  // namespace
}  // namespace nb::mongo
