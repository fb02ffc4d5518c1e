/*
 * Converts chunk requests and responses to and from a JSON record whose member "t" says which of
 * the two it is. Reading makes two passes: the first looks for the tag on a copy of the reader,
 * the second reads the fields with the shape that the tag selects. The original reader has not
 * moved in between, so the second pass meets the tag again and steps over it.
 */
#include "engine/records/wire_msg.hpp"

#include "engine/records/json_writer.hpp"
#include "engine/records/record_reader.hpp"

#include <array>

namespace quibex::engine {

namespace {

// The tag is the first value of the list form and a member like any other in the object form.
constexpr std::array<std::string_view, 3> kReqFields{"t", "from", "chunk"};
constexpr RecordShape kReqShape{"a chunk request", kReqFields, kReqFields.size()};
constexpr std::array<std::string_view, 6> kRespFields{"t", "to", "chunk", "ok", "data_b64", "err"};
// The first four are required; `data_b64` and `err` may be absent from an object. The list form
// still needs all six values, as in ["resp","a","c",true,null,null].
constexpr RecordShape kRespShape{"a chunk response", kRespFields, 4};

enum class Tag { Req, Resp };

Tag read_tag(JsonReader& reader) {
  const std::size_t at = reader.mark();
  const std::string tag = reader.read_string("`req` or `resp`");
  // The match is exact, so "REQ" or an empty tag is refused, with the fault placed at the start of
  // the value.
  if (tag == "req") return Tag::Req;
  if (tag == "resp") return Tag::Resp;
  reader.fail_at(at, "unknown variant, expected `req` or `resp`");
}

// Finds the tag on a copy of the reader, so that the fields are read afterwards from the
// start whatever the position of "t". The whole value is checked on the way.
Tag find_tag(JsonReader probe) {
  const JsonReader::Kind met = probe.kind();
  if (met == JsonReader::Kind::List) {
    probe.begin();
    if (probe.accept_close()) probe.fail("invalid length 0, expected a tag and the message's fields");
    // In a list the tag can only be the first value, so the rest is left to the second pass.
    return read_tag(probe);
  }
  if (met != JsonReader::Kind::Object) probe.wrong_kind(met, "a chunk message");
  std::optional<Tag> tag;
  probe.begin();
  if (!probe.accept_close()) {
    do {
      const std::size_t key_at = probe.mark();
      // An object may carry the tag anywhere, as in {"from":"a","chunk":"c","t":"req"}; the loop
      // runs on after finding it, to catch a second "t".
      if (probe.read_key() != "t") {
        probe.skip_value();
      } else if (tag) {
        probe.fail_at(key_at, "duplicate field `t`");
      } else {
        tag = read_tag(probe);
      }
    } while (probe.next_or_close());
  }
  if (!tag) probe.fail("missing field `t`");
  return *tag;
}

}  // namespace

std::string serialize_wire_msg(const WireMsg& message) {
  JsonWriter writer(JsonForm::Compact);
  // Writes the key in both cases, with null standing for an absent value, so a reader can tell an
  // absent text from an empty one.
  auto optional = [&](std::string_view key, const std::optional<std::string>& value) {
    writer.key(key);
    if (value) {
      writer.string(*value);
    } else {
      writer.null();
    }
  };
  writer.begin_object();
  if (const auto* req = std::get_if<WireMsg::ChunkReq>(&message.value)) {
    writer.key("t").string("req");
    writer.key("from").string(req->from);
    writer.key("chunk").string(req->chunk);
  } else {
    const auto& resp = std::get<WireMsg::ChunkResp>(message.value);
    writer.key("t").string("resp");
    writer.key("to").string(resp.to);
    writer.key("chunk").string(resp.chunk);
    writer.key("ok").boolean(resp.ok);
    optional("data_b64", resp.data_b64);
    optional("err", resp.err);
  }
  writer.end_object();
  return writer.take();
}

Result<WireMsg, std::string> deserialize_wire_msg(std::string_view bytes) {
  return read_whole<WireMsg>(bytes, [](JsonReader& reader) {
    WireMsg message;
    // find_tag takes its reader by value, so `reader` still stands at the start of the message
    // afterwards.
    if (find_tag(reader) == Tag::Req) {
      WireMsg::ChunkReq req;
      read_record(reader, kReqShape, [&](std::size_t field) {
        switch (field) {
          // The tag is already known, but its value must still be consumed for the reader to reach
          // the next field.
          case 0: reader.skip_value(); break;
          case 1: req.from = reader.read_string(); break;
          default: req.chunk = reader.read_string();
        }
      });
      message.value = std::move(req);
    } else {
      WireMsg::ChunkResp resp;
      // The case numbers are indexes into kRespFields, so the two must change together.
      read_record(reader, kRespShape, [&](std::size_t field) {
        switch (field) {
          case 0: reader.skip_value(); break;
          case 1: resp.to = reader.read_string(); break;
          case 2: resp.chunk = reader.read_string(); break;
          case 3: resp.ok = reader.read_bool(); break;
          // Accepts a string or null; when the key is absent this case is not reached and the
          // member stays empty.
          case 4: resp.data_b64 = reader.read_optional_string(); break;
          default: resp.err = reader.read_optional_string();
        }
      });
      message.value = std::move(resp);
    }
    return message;
  });
}

}  // namespace quibex::engine
