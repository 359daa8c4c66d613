// The cluster's pure part: framing and bounding the store's replies, and
// checking the records in them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cluster/early_primary.h"
#include "cluster/records.h"
#include "cluster/resp.h"

namespace {

using resp::Reply;
using resp::Scan;

// One input fed in a single piece, and what the first call of Next must answer to it.
struct Framing {
  const char* what;
  std::string bytes;
  Scan first;
};

// Covers the three ways a reply can fail to come: more bytes needed, bytes that break the
// protocol, and sizes past the bounds. Mixing them up matters, since an incomplete reply is worth
// waiting for and the other two are not.
TEST(StoreReplies, EachReplyIsFramedOrRefusedWhole) {
  // The cases below bear on these as bytes of a reply, elements over its nested arrays, depth of
  // nesting and bytes of one string. Arrays of 2 and 7 are each within 8 but make 9 together; four
  // arrays one in another pass the depth of 3. A string of 33 bytes passes 32 yet still completes,
  // because the reply stays within 256, while one declared as 300 cannot.
  resp::Bounds small{256, 8, 3, 32};
  const std::vector<Framing> cases = {
      {"status", "+OK\r\n", Scan::kComplete},
      {"integer", ":-42\r\n", Scan::kComplete},
      {"string", "$3\r\nabc\r\n", Scan::kComplete},
      {"nil string", "$-1\r\n", Scan::kComplete},
      {"nil array", "*-1\r\n", Scan::kComplete},
      {"empty array", "*0\r\n", Scan::kComplete},
      {"nested", "*2\r\n*1\r\n:1\r\n$1\r\nx\r\n", Scan::kComplete},
      {"half a string", "$3\r\nab", Scan::kIncomplete},
      {"half an array", "*2\r\n:1\r\n", Scan::kIncomplete},
      {"unknown type", "%1\r\n", Scan::kMalformed},
      {"bare line end", "\r\n", Scan::kMalformed},
      {"string without its end", "$3\r\nabcde\r\n", Scan::kMalformed},
      {"negative length", "*-2\r\n", Scan::kMalformed},
      {"number of words", ":12x\r\n", Scan::kMalformed},
      {"number too long", ":123456789012345678901234\r\n", Scan::kMalformed},
      {"a string past its bound, the reply within its own", "$33\r\n" + std::string(33, 's') + "\r\n", Scan::kComplete},
      {"a string past the reply's bound", "$300\r\n", Scan::kTooLarge},
      {"array past its bound", "*9\r\n", Scan::kTooLarge},
      {"elements past the bound", "*2\r\n*7\r\n", Scan::kTooLarge},
      {"too deep", "*1\r\n*1\r\n*1\r\n*1\r\n", Scan::kTooLarge},
      {"a line that never ends", std::string(80, 'x'), Scan::kTooLarge},
      {"an error line past its bound", "-" + std::string(80, 'e') + "\r\n", Scan::kTooLarge},
  };
  // A new reader for each case, so that bytes left by an incomplete or malformed input cannot
  // reach the next one.
  for (const Framing& c : cases) {
    resp::Reader reader(small);
    reader.Feed(c.bytes.data(), c.bytes.size());
    Reply reply;
    EXPECT_EQ(reader.Next(&reply), c.first) << c.what;
  }
}

// Feeds the same bytes in pieces of each size from 1 to the whole, so that a cut falls at each
// place in turn: inside a length, inside a string, between the two bytes of a line end.
TEST(StoreReplies, RepliesComeWholeWhateverTheCutsAndInOrder) {
  // Three replies in a row: an array holding a string and a nested array of an integer and a nil,
  // then a status, then an error.
  const std::string bytes = "*2\r\n$5\r\nhello\r\n*2\r\n:7\r\n$-1\r\n+OK\r\n-ERR no\r\n";
  for (size_t step = 1; step <= bytes.size(); ++step) {
    resp::Reader reader;
    std::vector<Reply> got;
    for (size_t at = 0; at < bytes.size(); at += step) {
      // The last piece is shorter when `step` does not divide the size, and the minimum keeps the
      // read inside `bytes`.
      reader.Feed(bytes.data() + at, std::min(step, bytes.size() - at));
      // Next is called until it has no whole reply left, because one piece may finish several: fed
      // in one go, the three replies come out of a single Feed.
      Reply reply;
      while (reader.Next(&reply) == Scan::kComplete) got.push_back(reply);
    }
    // Must stop the test on failure, since the lines below index into `got`.
    ASSERT_EQ(got.size(), 3u) << "fed " << step << " bytes at a time";
    EXPECT_EQ(got[0].elements[0].text, "hello");
    EXPECT_EQ(got[0].elements[1].elements[0].integer, 7);
    EXPECT_EQ(got[0].elements[1].elements[1].type, Reply::kNil);
    EXPECT_EQ(got[1].type, Reply::kStatus);
    EXPECT_EQ(got[2].type, Reply::kError);
    // The text of an error comes without its leading '-' and its line end.
    EXPECT_EQ(got[2].text, "ERR no");
  }
}

// One oversized field written into the store must cost its entry, never the
// link: its bytes are passed over, what follows is framed, and no reader of
// records takes the marker for text.
TEST(StoreReplies, AStringPastItsBoundIsPassedOverAndNeverTakenForText) {
  // Chosen so that only the string bound is passed: the 100-byte field exceeds 32, while the whole
  // entry takes 150 bytes of the 256 allowed and 7 elements of the 16.
  resp::Bounds small{256, 16, 4, 32};
  const std::string big(100, 'r');
  // The shape of a stream read: an array of one entry, which is its id \"1-1\" and an array of
  // four fields, names and values in turn. The value of m is the oversized one.
  const std::string entry = "*1\r\n*2\r\n$3\r\n1-1\r\n*4\r\n$1\r\nm\r\n$100\r\n" + big + "\r\n$1\r\nn\r\n$1\r\nb\r\n";
  // A second reply follows the entry, to show that the reader finds the right place again after
  // passing over the long string.
  const std::string bytes = entry + "$2\r\nok\r\n";
  for (size_t step = 1; step <= bytes.size(); ++step) {
    resp::Reader reader(small);
    std::vector<Reply> got;
    for (size_t at = 0; at < bytes.size(); at += step) {
      reader.Feed(bytes.data() + at, std::min(step, bytes.size() - at));
      Reply reply;
      Scan scan;
      while ((scan = reader.Next(&reply)) == Scan::kComplete) got.push_back(reply);
      // The loop may end only for want of bytes, and a reader with nothing left also answers
      // kIncomplete. A kTooLarge or kMalformed here would mean that the long field had cost more
      // than its own entry.
      ASSERT_EQ(scan, Scan::kIncomplete) << "fed " << step << " bytes at a time";
    }
    ASSERT_EQ(got.size(), 2u) << "fed " << step << " bytes at a time";
    // Down through the reply: the first entry, then its second element, the array of fields.
    const Reply& fields = got[0].elements[0].elements[1];
    EXPECT_EQ(fields.elements[1].type, Reply::kOversized);
    EXPECT_TRUE(fields.elements[1].text.empty());
    EXPECT_FALSE(fields.elements[1].IsText());
    // The oversized string keeps its place in the array, so the fields after it stay at their own
    // positions.
    EXPECT_EQ(fields.elements[3].text, "b");
    EXPECT_EQ(got[1].text, "ok");
    std::string id;
    int64_t ms = 0;
    records::Record record;
    // The id is read although a field beside it was too long, so a reader of the stream can move
    // past the entry instead of meeting it again.
    EXPECT_TRUE(records::EntryId(got[0].elements[0], &id, &ms)) << "the catch-up still learns where it is";
    // Refused because the value of m is a marker and not text, although the number of fields is
    // even.
    EXPECT_FALSE(records::DecodeStreamFields(fields, &record));
  }
}

// Only the header is fed, so a reader that waited for the body before judging would answer
// kIncomplete. The default bounds must refuse 4194304 elements, and likewise a string of 209715200
// bytes, from the declared number alone.
TEST(StoreReplies, AHugeDeclaredReplyIsRefusedBeforeItsBodyComes) {
  resp::Reader reader;
  for (const char* header : {"*4194304\r\n", "$209715200\r\n"}) {
    // Clears what the refused header left behind, so that the second one is judged by itself.
    reader.Reset();
    reader.Feed(header, std::strlen(header));
    Reply reply;
    EXPECT_EQ(reader.Next(&reply), Scan::kTooLarge) << header;
  }
}

// A command goes out as an array of strings, each with its length in bytes before it.
TEST(StoreReplies, CommandsAreFramedAsTheProtocolWants) {
  EXPECT_EQ(resp::Encode({"GET", "k"}), "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n");
  // An empty argument still takes its place, as length 0 and a line end of its own; leaving it out
  // would make the declared count of 2 wrong.
  EXPECT_EQ(resp::Encode({"SET", ""}), "*2\r\n$3\r\nSET\r\n$0\r\n\r\n");
}

// A record as the hash keeps it: `node` is whose record it is, `field` the server's address and
// port, and `value` two times and a name, parted by single spaces.
struct HashCase {
  const char* what;
  std::string node, field, value;
  bool valid;
};

TEST(StoreRecords, OnlyWellFormedRecordsWithinRangeAreBelieved) {
  const std::string now = "1700000000";
  const std::vector<HashCase> cases = {
      {"well formed", "a", "10.1.2.3:27960", now + " " + now + " Alpha", true},
      {"a name with spaces", "a", "10.1.2.3:27960", now + " " + now + " A B", true},
      {"an empty name", "a", "10.1.2.3:27960", now + " " + now + " ", true},
      {"port 0", "a", "10.1.2.3:0", now + " " + now + " x", false},
      {"port 65536", "a", "10.1.2.3:65536", now + " " + now + " x", false},
      {"an octet of 256", "a", "10.1.2.256:1", now + " " + now + " x", false},
      {"three octets", "a", "10.1.2:1", now + " " + now + " x", false},
      {"a signed octet", "a", "10.1.+2.3:1", now + " " + now + " x", false},
      // Read as the configuration's check and the control socket read an
      // address: no form of one the master would not write itself.
      {"an octet with a leading zero", "a", "010.1.2.3:1", now + " " + now + " x", false},
      {"a port of six digits", "a", "10.1.2.3:000080", now + " " + now + " x", false},
      {"a name, not an address", "a", "example.org:1", now + " " + now + " x", false},
      {"heard overflowing", "a", "10.1.2.3:1", now + " 999999999999999999 x", false},
      {"heard before 2000", "a", "10.1.2.3:1", now + " 5 x", false},
      {"since negative", "a", "10.1.2.3:1", "-5 " + now + " x", false},
      {"a name with a control byte", "a", "10.1.2.3:1", now + " " + now + " x\x1b[2J", false},
      {"a name too long", "a", "10.1.2.3:1", now + " " + now + " " + std::string(32, 'n'), false},
      {"a node too long", std::string(32, 'n'), "10.1.2.3:1", now + " " + now + " x", false},
      {"a node with a line end", "a\nb", "10.1.2.3:1", now + " " + now + " x", false},
      {"an empty node", "", "10.1.2.3:1", now + " " + now + " x", false},
      {"one time only", "a", "10.1.2.3:1", now + " x", false},
  };
  for (const HashCase& c : cases) {
    records::Record record;
    EXPECT_EQ(records::DecodeHashField(c.node, c.field, c.value, &record), c.valid) << c.what;
  }
}

// Writes a record as stream fields, wraps them as a reply from the store would, and reads them
// back.
TEST(StoreRecords, AStreamEntryRoundTripsAndItsShapeIsChecked) {
  // The two times differ by 100 seconds, so that a decoder taking one for the other would fail the
  // check of `heard`.
  records::Record out{"eu-1", {}, 1700000000, 1700000100, "Alpha"};
  records::ParseAddressPort("10.1.2.3:27960", &out.address);
  Reply fields{Reply::kArray, "", 0, {}};
  for (const std::string& text : records::StreamFields(out))
    fields.elements.push_back(Reply{Reply::kString, text, 0, {}});
  records::Record in;
  ASSERT_TRUE(records::DecodeStreamFields(fields, &in));
  EXPECT_EQ(in.node, "eu-1");
  EXPECT_EQ(records::AddressPortText(in.address), "10.1.2.3:27960");
  EXPECT_EQ(in.heard, 1700000100);
  // Leaves the last field name without its value.
  fields.elements.pop_back();  // an odd number of fields
  EXPECT_FALSE(records::DecodeStreamFields(fields, &in));
  // Makes the number of fields even again, so that only the type of the last one can be the reason
  // for refusal.
  fields.elements.push_back(Reply{Reply::kInteger, "", 0, {}});  // a field of another type
  EXPECT_FALSE(records::DecodeStreamFields(fields, &in));
}

// A mark is two numbers joined by a colon. The refused ones are an empty text, a number with no
// colon, a letter for a digit, a missing second number and a third number too many.
TEST(StoreRecords, Marks) {
  uint64_t session = 0, beat = 0;
  EXPECT_TRUE(records::DecodeMark(records::EncodeMark(123, 45), &session, &beat));
  EXPECT_EQ(session, 123u);
  EXPECT_EQ(beat, 45u);
  for (const char* bad : {"", "12", "a:1", "1:", "1:2:3"})
    EXPECT_FALSE(records::DecodeMark(bad, &session, &beat)) << bad;
}

}  // namespace

namespace {

// Builds the array of strings that a subscribed connection receives; for an event the parts are
// the word \"message\", the channel and the text.
resp::Reply Pushed(const std::vector<std::string>& parts) {
  resp::Reply reply;
  reply.type = resp::Reply::kArray;
  for (const std::string& part : parts) {
    resp::Reply element;
    element.type = resp::Reply::kString;
    element.text = part;
    reply.elements.push_back(element);
  }
  return reply;
}

// `named` is the address and port expected from the message, or empty when it must name no
// primary.
struct Event {
  const char* what;
  resp::Reply message;
  std::string named;
};

// What a sentinel pushes on the channels listened to: only an event of the
// cluster's own group, in the shape a sentinel writes, names a primary.
TEST(SentinelEvents, OnlyAnEventOfOurGroupInItsShapeNamesAPrimary) {
  // Eight words: the role, the replica's name, its address and port, '@', then the group with its
  // present primary's address and port. The answer is taken from the third and fourth words, port
  // 6380 here, and not from the primary at the end.
  const std::string replica = "slave 127.0.0.1:6380 127.0.0.1 6380 @ kalvorn-store 127.0.0.1 6379";
  resp::Reply status = Pushed({"message", "+selected-slave", replica});
  // Only the type changes and the text stays a good event, so the refusal must come from the type.
  // The oversized message below is made the same way.
  status.elements[2].type = resp::Reply::kStatus;
  resp::Reply oversized = Pushed({"message", "+selected-slave", replica});
  oversized.elements[2].type = resp::Reply::kOversized;
  // A switch carries five words: the group, the old address and port, then the new ones, so the
  // answer there is the last two. The group must match whole, which the name with \"-2\" added
  // shows. Words are parted by exactly one blank, and an address must be IPv4 in digits with a
  // port from 1 to 65535.
  const std::vector<Event> cases = {
      {"chosen", Pushed({"message", "+selected-slave", replica}), "127.0.0.1:6380"},
      {"promoting", Pushed({"message", "+failover-state-wait-promotion", replica}), "127.0.0.1:6380"},
      {"promoted", Pushed({"message", "+promoted-slave", replica}), "127.0.0.1:6380"},
      {"switched", Pushed({"message", "+switch-master", "kalvorn-store 127.0.0.1 6379 10.0.0.6 6381"}),
       "10.0.0.6:6381"},
      {"called replica",
       Pushed({"message", "+promoted-slave", "replica 1.2.3.4:5 1.2.3.4 5 @ kalvorn-store 1.1.1.1 1"}), "1.2.3.4:5"},
      {"another group",
       Pushed({"message", "+selected-slave", "slave 127.0.0.1:6380 127.0.0.1 6380 @ other 127.0.0.1 6379"}), ""},
      {"a group it starts", Pushed({"message", "+switch-master", "kalvorn-store-2 1.1.1.1 1 2.2.2.2 2"}), ""},
      {"another channel", Pushed({"message", "+sdown", replica}), ""},
      {"not a message", Pushed({"subscribe", "+selected-slave", replica}), ""},
      {"four parts", Pushed({"message", "+selected-slave", replica, "x"}), ""},
      {"a status", status, ""},
      {"too long a string", oversized, ""},
      {"too long an event", Pushed({"message", "+selected-slave", replica + std::string(300, ' ')}), ""},
      {"a word more", Pushed({"message", "+selected-slave", replica + " 1"}), ""},
      {"a word less", Pushed({"message", "+switch-master", "kalvorn-store 1.1.1.1 1 2.2.2.2"}), ""},
      {"a master's event", Pushed({"message", "+selected-slave", "master kalvorn-store 127.0.0.1 6379"}), ""},
      {"no '@'", Pushed({"message", "+selected-slave", "slave a 127.0.0.1 6380 # kalvorn-store 127.0.0.1 6379"}), ""},
      {"a name", Pushed({"message", "+promoted-slave", "slave h:1 store.example 1 @ kalvorn-store 1.1.1.1 1"}), ""},
      {"IPv6", Pushed({"message", "+promoted-slave", "slave [::1]:1 ::1 1 @ kalvorn-store 1.1.1.1 1"}), ""},
      {"port 0", Pushed({"message", "+switch-master", "kalvorn-store 1.1.1.1 1 2.2.2.2 0"}), ""},
      {"port too large", Pushed({"message", "+switch-master", "kalvorn-store 1.1.1.1 1 2.2.2.2 65536"}), ""},
      {"control bytes", Pushed({"message", "+switch-master", "kalvorn-store 1.1.1.1 1 2.2.2.2\x1b[2J 1"}), ""},
      {"two blanks", Pushed({"message", "+switch-master", "kalvorn-store  1.1.1.1 1 2.2.2.2 1"}), ""},
  };
  for (const Event& event : cases) {
    EXPECT_EQ(early::NamedPrimary(event.message, "kalvorn-store"), event.named) << event.what;
  }
  // A reply that is no array has no elements, so its type or size must be looked at before any
  // part is read.
  resp::Reply integer;
  integer.type = resp::Reply::kInteger;
  EXPECT_EQ(early::NamedPrimary(integer, "kalvorn-store"), "");
}

}  // namespace
