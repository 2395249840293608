#include "dns/answer_section.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace ossimar {
namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes += static_cast<char>(v);
  return bytes;
}

std::string U16(int value) { return Bytes({value >> 8, value & 0xff}); }

// A name in wire form: "www.Example.test" -> 3www7Example4test0.
std::string WireName(const std::string& dotted) {
  std::string wire;
  std::size_t start = 0;
  while (start < dotted.size()) {
    std::size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    wire += static_cast<char>(dot - start);
    wire += dotted.substr(start, dot - start);
    start = dot + 1;
  }
  return wire + Bytes({0});
}

// A pointer to the question's name, which starts right after the header.
const std::string kToQuestion = Bytes({0xc0, 0x0c});

std::string Record(const std::string& owner, int type, const std::string& data,
                   int record_class = 1) {
  return owner + U16(type) + U16(record_class) + Bytes({0, 0, 0x0e, 0x10}) +
         U16(static_cast<int>(data.size())) + data;
}

// A response to "A www.Example.test" with `records` as its answer section.
std::string Message(const std::vector<std::string>& records) {
  std::string message = Bytes({0x12, 0x34, 0x84, 0x00}) + U16(1) +
                        U16(static_cast<int>(records.size())) + U16(0) +
                        U16(0) + WireName("www.Example.test") + U16(1) +
                        U16(1);
  for (const std::string& r : records) message += r;
  return message;
}

Result<std::vector<DnsRecord>> Parse(const std::string& message) {
  return ParseAnswerSection(
      reinterpret_cast<const unsigned char*>(message.data()), message.size());
}

std::string Text(const std::vector<DnsRecord>& records) {
  std::string text;
  for (const DnsRecord& r : records) {
    text += r.owner + " " + std::to_string(static_cast<int>(r.type)) + " [" +
            r.value + "]";
    if (r.type == DnsType::kCAA) {
      text += " " + std::to_string(r.caa_flags) + " " + r.caa_tag;
    }
    text += "\n";
  }
  return text;
}

TEST(ParseAnswerSectionTest, ReadsTheRecordsStatusAsksAbout) {
  // Offset of "Example.test" inside the question's name: 12 + 4.
  const std::string to_example = Bytes({0xc0, 16});
  const std::string message = Message({
      Record(kToQuestion, 5, Bytes({3}) + "Hop" + to_example),
      Record(Bytes({3}) + "hop" + to_example, 1, Bytes({192, 0, 2, 7})),
      Record(WireName("HOP.example.TEST"), 28,
             Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                    7})),
      Record(to_example, 6,
             WireName("ns.test") + WireName("hostmaster.test") +
                 std::string(20, '\x01')),
      Record(to_example, 257, Bytes({128, 5}) + "Issue" + "letsencrypt.org"),
      Record(to_example, 257, Bytes({0, 5}) + "issue" + ";"),
      Record(to_example, 257, Bytes({0, 5}) + "iodef"),
      // MX, and an A of class CH: not asked about.
      Record(to_example, 15, U16(10) + WireName("mail.test")),
      Record(to_example, 1, Bytes({10, 0, 0, 1}), 3),
  });
  Result<std::vector<DnsRecord>> records = Parse(message);
  ASSERT_TRUE(records) << records.error().message();
  EXPECT_EQ(Text(*records),
            "www.example.test 5 [hop.example.test]\n"
            "hop.example.test 1 [192.0.2.7]\n"
            "hop.example.test 28 [2001:db8::7]\n"
            "example.test 6 [ns.test]\n"
            "example.test 257 [letsencrypt.org] 128 issue\n"
            "example.test 257 [;] 0 issue\n"
            "example.test 257 [] 0 iodef\n");
}

TEST(ParseAnswerSectionTest, NoAnswerIsNoRecords) {
  Result<std::vector<DnsRecord>> records = Parse(Message({}));
  ASSERT_TRUE(records) << records.error().message();
  EXPECT_TRUE(records->empty());
}

TEST(ParseAnswerSectionTest, RefusesWhatIsCutShortOrMalformed) {
  const std::string a = Record(kToQuestion, 1, Bytes({192, 0, 2, 7}));
  const std::string whole = Message({a});
  struct Case {
    std::string title;
    std::string message;
    std::string error;
  };
  const Case cases[] = {
      {"half a header", whole.substr(0, 7),
       "malformed DNS answer: no complete header"},
      {"no question", whole.substr(0, 12), "malformed DNS answer: cut short"},
      {"question without type", whole.substr(0, 30),
       "malformed DNS answer: question cut short"},
      {"record without owner", whole.substr(0, 34),
       "malformed DNS answer: cut short"},
      {"record without its fixed part", whole.substr(0, whole.size() - 8),
       "malformed DNS answer: record cut short"},
      {"record data cut", whole.substr(0, whole.size() - 1),
       "malformed DNS answer: record data cut short"},
      {"an address of five bytes",
       Message({Record(kToQuestion, 1, Bytes({192, 0, 2, 7, 1}))}),
       "malformed DNS answer: address of the wrong length"},
      {"a CNAME whose name runs on past its data",
       Message({Record(kToQuestion, 5, Bytes({3}) + "hop")}) +
           Bytes({0}),
       "malformed DNS answer: name runs past its record"},
      {"a pointer to itself",
       Message({Record(kToQuestion, 5, Bytes({0xc0, 46}))}),
       "malformed DNS answer: Misformatted domain name"},
      {"a CAA record without a tag",
       Message({Record(kToQuestion, 257, Bytes({0, 0}) + "x")}),
       "malformed DNS answer: CAA record without a tag"},
      {"a CAA tag longer than the record",
       Message({Record(kToQuestion, 257, Bytes({0, 9}) + "issue")}),
       "malformed DNS answer: CAA record without a tag"},
      {"more records counted than present", Message({a, a}).substr(
                                                0, whole.size()),
       "malformed DNS answer: cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Result<std::vector<DnsRecord>> records = Parse(c.message);
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().message(), c.error);
  }
}

}  // namespace
}  // namespace ossimar
