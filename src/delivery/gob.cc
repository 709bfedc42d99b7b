/*
 * Writes and reads the gob stream format used on the agent link. The Encoder emits the type
 * definitions for its record kind once, then each record as a length-prefixed value message.
 * Struct fields in that message are written as index deltas, with zero values left out. The
 * Decoder reads length-prefixed messages and stores each type definition it meets (negative ids)
 * in types_. It decodes MetricAgentData by matching field names and types, and skips other fields
 * by walking their declared types.
 */
#include "delivery/gob.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

namespace nb::delivery::gob {

namespace {

// Type ids every gob stream shares.
constexpr int64_t kBool = 1, kInt = 2, kUint = 3, kFloat = 4, kBytes = 5, kString = 6, kComplex = 7,
                  kInterface = 8;
// Ids below this belong to built-in types; the decoder refuses a definition for one of them.
constexpr int64_t kFirstUserId = 65;
// Nesting deeper than this is refused rather than followed.
constexpr int kMaxDepth = 64;

// Ids of the types this encoder defines; each stream defines them afresh.
constexpr int64_t kQuerySampleId = 65, kRuleResultId = 66, kRuleSliceId = 67, kExplainErrorId = 68,
                  kInternalMapId = 69;
constexpr int64_t kMetricAgentDataId = 65;

base::Status Malformed(std::string_view what) {
  return base::Status::Error(fmt::format("gob: malformed stream: {}", what));
}

// A struct value under construction: fields by index, zero values left out.
class StructWriter {
 public:
  explicit StructWriter(std::string& out) : out_(out) {}
  // Writes the difference from the previous field index and returns the buffer so the caller
  // appends the value; last_ starts at -1, so field 0 is written as delta 1, and fields 0 then 2
  // as deltas 1 and 2.
  std::string& Field(int index) {
    PutUint(out_, static_cast<uint64_t>(index - last_));
    last_ = index;
    return out_;
  }
  void Uint(int index, uint64_t v) {
    if (v != 0) PutUint(Field(index), v);
  }
  void Int(int index, int64_t v) {
    if (v != 0) PutInt(Field(index), v);
  }
  void String(int index, std::string_view s) {
    if (!s.empty()) PutString(Field(index), s);
  }
  void End() { out_.push_back('\0'); }

 private:
  std::string& out_;
  int last_ = -1;
};

// CommonType {Name string; Id typeId}
void PutCommon(std::string& out, std::string_view name, int64_t id) {
  StructWriter c(out);
  c.String(0, name);
  c.Int(1, id);
  c.End();
}

void PutStructType(std::string& out, int64_t id, std::string_view name,
                   const std::vector<std::pair<std::string_view, int64_t>>& fields) {
  // The body starts with the negated id, which marks a type definition; in wireType the struct
  // kind is field 2, and its structType holds the CommonType at 0 and the field list at 1.
  std::string body;
  PutInt(body, -id);
  StructWriter wire(body);         // wireType
  StructWriter st(wire.Field(2));  // StructT *structType
  PutCommon(st.Field(0), name, id);
  PutUint(st.Field(1), fields.size());  // Field []fieldType
  // Each fieldType {Name, Id} is appended straight to body, the same buffer every writer here
  // appends to, so the nesting stays in order.
  for (const auto& [fname, fid] : fields) {
    StructWriter f(body);
    f.String(0, fname);
    f.Int(1, fid);
    f.End();
  }
  st.End();
  wire.End();
  PutUint(out, body.size());
  out += body;
}

void PutSliceType(std::string& out, int64_t id, std::string_view name, int64_t elem) {
  std::string body;
  PutInt(body, -id);
  StructWriter wire(body);
  // In wireType the slice kind is field 1; sliceType holds the CommonType and the element type id.
  StructWriter sl(wire.Field(1));  // SliceT *sliceType
  PutCommon(sl.Field(0), name, id);
  sl.Int(1, elem);
  sl.End();
  wire.End();
  PutUint(out, body.size());
  out += body;
}

void PutMapType(std::string& out, int64_t id, std::string_view name, int64_t key, int64_t elem) {
  std::string body;
  PutInt(body, -id);
  StructWriter wire(body);
  // The map kind is field 3; mapType holds the CommonType, the key type id and the element type
  // id.
  StructWriter m(wire.Field(3));  // MapT *mapType
  PutCommon(m.Field(0), name, id);
  m.Int(1, key);
  m.Int(2, elem);
  m.End();
  wire.End();
  PutUint(out, body.size());
  out += body;
}

void PutValueMessage(std::string& out, int64_t id, const std::string& value) {
  std::string head;
  PutInt(head, id);
  PutUint(out, head.size() + value.size());
  out += head;
  out += value;
}

bool GetUint(base::ByteReader& r, uint64_t& v) {
  uint8_t b;
  if (!r.ReadU8(b)) return false;
  // Bytes below 0x80 are the value itself; otherwise the byte is a negated count of big-endian
  // bytes that follow, so 0xFE means two bytes, and counts above 8 are refused.
  if (b < 0x80) {
    v = b;
    return true;
  }
  const int n = 256 - b;
  if (n > 8) return false;
  base::ByteView bytes;
  if (!r.ReadBytes(static_cast<size_t>(n), bytes)) return false;
  v = 0;
  for (uint8_t x : bytes) v = (v << 8) | x;
  return true;
}

bool GetInt(base::ByteReader& r, int64_t& v) {
  uint64_t u;
  if (!GetUint(r, u)) return false;
  // The low bit is a sign flag: 4 decodes to 2, while 3 is ~1, which is -2.
  v = (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
  return true;
}

bool GetString(base::ByteReader& r, std::string& s) {
  uint64_t n;
  base::ByteView bytes;
  // The length is checked against what is left before it is cast to size_t or used.
  if (!GetUint(r, n) || n > r.Remaining() || !r.ReadBytes(static_cast<size_t>(n), bytes)) {
    return false;
  }
  s.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return true;
}

// Walks the fields of one struct value, calling `field` with each index.
template <typename F>
base::Status ForEachField(base::ByteReader& r, F field) {
  int64_t index = -1;
  for (;;) {
    uint64_t delta;
    if (!GetUint(r, delta)) return Malformed("truncated struct");
    if (delta == 0) return base::Status::Ok();
    if (delta > 1u << 20) return Malformed("field delta out of range");
    index += static_cast<int64_t>(delta);
    // The callback must consume the field's value from r, or the next delta would be read from the
    // middle of it.
    if (base::Status st = field(index); !st.ok()) return st;
  }
}

base::Status ReadCommon(base::ByteReader& r, std::string& name) {
  return ForEachField(r, [&](int64_t i) -> base::Status {
    int64_t id;
    if (i == 0) return GetString(r, name) ? base::Status::Ok() : Malformed("type name");
    if (i == 1) return GetInt(r, id) ? base::Status::Ok() : Malformed("type id");
    return Malformed("unknown field of a type");
  });
}

}  // namespace

void PutUint(std::string& out, uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
    return;
  }
  uint8_t buf[8];
  int n = 0;
  // Counts the significant bytes: 300 is 0x012C, so n is 2 and the output is 0xFE 0x01 0x2C.
  for (uint64_t x = v; x != 0; x >>= 8) ++n;
  for (int i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  out.push_back(static_cast<char>(256 - n));
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

void PutInt(std::string& out, int64_t v) {
  // Negative values store their complement with the low bit set, others are shifted left: -2
  // becomes 3 and 2 becomes 4.
  const uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  PutUint(out, u);
}

void PutFloat(std::string& out, double v) {
  // The bits are byte-reversed so the exponent lands in the low bytes: 1.0 has bits
  // 0x3FF0000000000000, reversed 0xF03F, written as 0xFE 0xF0 0x3F.
  PutUint(out, __builtin_bswap64(std::bit_cast<uint64_t>(v)));
}

void PutString(std::string& out, std::string_view s) {
  PutUint(out, s.size());
  out.append(s);
}

void Encoder::Encode(const QuerySample& s, std::string& out) {
  // Definitions go out only before this encoder's first sample; each new Encoder sends them again.
  if (!sample_types_sent_) {
    PutStructType(out, kQuerySampleId, "QuerySample",
                  {{"Query", kUint},
                   {"Database", kString},
                   {"User", kString},
                   {"Origin", kString},
                   {"ApplicationName", kString},
                   {"Host", kUint},
                   {"Ts", kUint},
                   {"Latency", kFloat},
                   {"Text", kBytes},
                   {"Truncated", kBool},
                   {"SampleError", kString},
                   {"SampleWarnings", kUint},
                   {"Plan", kString},
                   {"FailedRules", kRuleSliceId},
                   {"ExplainError", kExplainErrorId},
                   {"ConnectionId", kString},
                   {"Internal", kInternalMapId},
                   {"TextEmptyReason", kString}});
    PutStructType(out, kRuleResultId, "RuleResult", {{"Id", kString}, {"Message", kString}});
    PutSliceType(out, kRuleSliceId, "[]RuleResult", kRuleResultId);
    PutStructType(out, kExplainErrorId, "ExplainError",
                  {{"Code", kInt}, {"CodeStr", kString}, {"Message", kString}});
    PutMapType(out, kInternalMapId, "map[string][]uint8", kString, kBytes);
    sample_types_sent_ = true;
  }
  std::string v;
  StructWriter w(v);
  // Indices follow the order of the definition above; a mismatch would put values under the wrong
  // field names.
  w.Uint(0, s.query);
  w.String(1, s.database);
  w.String(2, s.user);
  w.String(3, s.origin);
  w.String(4, s.application_name);
  w.Uint(5, s.host);
  w.Uint(6, s.ts);
  // Latency has no StructWriter helper, so the zero check and the field index are written here.
  if (s.latency != 0) PutFloat(w.Field(7), s.latency);
  w.String(8, s.text);
  // A bool is sent as uint 1 only when true; false is left out like any other zero.
  w.Uint(9, s.truncated ? 1 : 0);
  w.String(10, s.sample_error);
  w.Uint(11, s.sample_warnings);
  // A plan that is a JSON string is sent as its text, any other JSON value as its serialized form.
  if (s.plan) w.String(12, s.plan->is_string() ? s.plan->get<std::string>() : s.plan->dump());
  if (!s.failed_rules.empty()) {
    // A slice value is its element count followed by each RuleResult struct, each ended by its own
    // zero delta.
    std::string& f = w.Field(13);
    PutUint(f, s.failed_rules.size());
    for (const RuleResult& rr : s.failed_rules) {
      StructWriter e(f);
      e.String(0, rr.id);
      e.String(1, rr.message);
      e.End();
    }
  }
  if (s.explain_error) {
    StructWriter e(w.Field(14));
    e.Int(0, s.explain_error->code);
    e.String(1, s.explain_error->code_str);
    e.String(2, s.explain_error->message);
    e.End();
  }
  w.String(15, s.connection_id);
  if (!s.internal.empty()) {
    // A map value is its entry count followed by alternating key and value strings.
    std::string& m = w.Field(16);
    PutUint(m, s.internal.size());
    for (const auto& [k, val] : s.internal) {
      PutString(m, k);
      PutString(m, val);
    }
  }
  w.String(17, s.text_empty_reason);
  w.End();
  PutValueMessage(out, kQuerySampleId, v);
}

void Encoder::Encode(const mongo::MetricAgentData& d, std::string& out) {
  if (!agent_data_types_sent_) {
    PutStructType(out, kMetricAgentDataId, "MetricAgentData",
                  {{"Type", kUint}, {"Name", kString}, {"Value", kString}});
    agent_data_types_sent_ = true;
  }
  std::string v;
  StructWriter w(v);
  w.Uint(0, d.Type);
  w.String(1, d.Name);
  w.String(2, d.Value);
  w.End();
  PutValueMessage(out, kMetricAgentDataId, v);
}

base::Status Decoder::ReadMessage() {
  // The length prefix: one byte, or a byte count and up to eight bytes.
  uint8_t first;
  if (base::Status st = read_(&first, 1); !st.ok()) return st;
  uint64_t n = first;
  if (first >= 0x80) {
    const int count = 256 - first;
    if (count > 8) return Malformed("bad message length");
    uint8_t buf[8];
    if (base::Status st = read_(buf, static_cast<size_t>(count)); !st.ok()) return st;
    n = 0;
    for (int i = 0; i < count; ++i) n = (n << 8) | buf[i];
  }
  // Zero and over-long lengths are refused before body_ is resized, so a peer cannot make the
  // decoder allocate more than kMaxMessage.
  if (n == 0 || n > kMaxMessage) return Malformed(fmt::format("message length {}", n));
  body_.resize(static_cast<size_t>(n));
  return read_(body_.data(), body_.size());
}

base::Status Decoder::ReadTypeDefinition(int64_t id, base::ByteReader& r) {
  if (id < kFirstUserId) return Malformed("definition of a built-in type id");
  WireType t;
  bool defined = false;
  base::Status st = ForEachField(r, [&](int64_t which) -> base::Status {
    // The wireType field index gives the kind: 0 array, 1 slice, 2 struct, 3 map; 4 to 6 are
    // encoder types whose values travel as byte strings.
    if (which < 0 || which > 6) return Malformed("unknown kind of type");
    defined = true;
    if (which >= 4) {  // GobEncoderT, BinaryMarshalerT, TextMarshalerT: bytes
      t.kind = WireType::kOpaque;
      return ForEachField(r, [&](int64_t i) -> base::Status {
        return i == 0 ? ReadCommon(r, t.name) : Malformed("unknown field of an encoder type");
      });
    }
    t.kind = which == 0   ? WireType::kArray
             : which == 1 ? WireType::kSlice
             : which == 2 ? WireType::kStruct
                          : WireType::kMap;
    return ForEachField(r, [&](int64_t i) -> base::Status {
      if (i == 0) return ReadCommon(r, t.name);
      if (t.kind == WireType::kStruct) {
        if (i != 1) return Malformed("unknown field of a struct type");
        uint64_t count;
        // Every field needs at least one byte, so a count larger than the bytes left cannot be
        // valid.
        if (!GetUint(r, count) || count > r.Remaining()) return Malformed("field count");
        for (uint64_t k = 0; k < count; ++k) {
          std::string fname;
          int64_t fid = 0;
          base::Status fs = ForEachField(r, [&](int64_t j) -> base::Status {
            if (j == 0) return GetString(r, fname) ? base::Status::Ok() : Malformed("field name");
            if (j == 1) return GetInt(r, fid) ? base::Status::Ok() : Malformed("field type");
            return Malformed("unknown field of a field");
          });
          if (!fs.ok()) return fs;
          t.fields.emplace_back(std::move(fname), fid);
        }
        return base::Status::Ok();
      }
      // For the other kinds, every remaining field is a type id or, for an array, its length.
      int64_t v;
      if (!GetInt(r, v)) return Malformed("type reference");
      if (t.kind == WireType::kMap) {
        if (i == 1)
          t.key = v;
        else if (i == 2)
          t.elem = v;
        else
          return Malformed("unknown field of a map type");
      } else if (i == 1) {
        t.elem = v;
      } else if (i == 2 && t.kind == WireType::kArray) {
        t.len = v;
      } else {
        return Malformed("unknown field of a list type");
      }
      return base::Status::Ok();
    });
  });
  if (!st.ok()) return st;
  if (!defined) return Malformed("empty type definition");
  types_[id] = std::move(t);
  return base::Status::Ok();
}

base::Status Decoder::Skip(int64_t type, base::ByteReader& r, int depth) {
  // Depth is capped because a type may refer to itself, and each nested value costs a stack frame.
  if (depth > kMaxDepth) return Malformed("nesting too deep");
  uint64_t u;
  switch (type) {
    case kBool:
    case kInt:
    case kUint:
    case kFloat:
      return GetUint(r, u) ? base::Status::Ok() : Malformed("truncated number");
    case kComplex:
      return GetUint(r, u) && GetUint(r, u) ? base::Status::Ok() : Malformed("truncated number");
    case kBytes:
    case kString: {
      std::string s;
      return GetString(r, s) ? base::Status::Ok() : Malformed("truncated string");
    }
    case kInterface:
      return Malformed("interface values are not supported");
    default:
      break;
  }
  auto it = types_.find(type);
  if (it == types_.end()) return Malformed(fmt::format("undefined type id {}", type));
  const WireType& t = it->second;
  switch (t.kind) {
    case WireType::kOpaque: {
      std::string s;
      return GetString(r, s) ? base::Status::Ok() : Malformed("truncated encoded value");
    }
    case WireType::kStruct:
      return ForEachField(r, [&](int64_t i) -> base::Status {
        if (static_cast<size_t>(i) >= t.fields.size()) return Malformed("field out of range");
        return Skip(t.fields[static_cast<size_t>(i)].second, r, depth + 1);
      });
    case WireType::kSlice:
    case WireType::kArray:
    case WireType::kMap: {
      // Each element takes at least a byte, so the count is bounded by what is left; a map entry
      // skips a key and then an element.
      if (!GetUint(r, u) || u > r.Remaining()) return Malformed("element count");
      for (uint64_t k = 0; k < u; ++k) {
        if (t.kind == WireType::kMap) {
          if (base::Status st = Skip(t.key, r, depth + 1); !st.ok()) return st;
        }
        if (base::Status st = Skip(t.elem, r, depth + 1); !st.ok()) return st;
      }
      return base::Status::Ok();
    }
  }
  return Malformed("unknown type kind");
}

base::Result<int64_t> Decoder::NextValue(base::ByteReader& r) {
  for (;;) {
    if (base::Status st = ReadMessage(); !st.ok()) return st;
    // r now points into body_, which stays valid until the next ReadMessage.
    r = base::ByteReader(base::ByteView(body_));
    int64_t id;
    if (!GetInt(r, id)) return Malformed("type id");
    // Non-negative ids start a value; negative ones define a type, and the loop reads the next
    // message.
    if (id >= 0) return id;
    if (id == INT64_MIN) return Malformed("type id");
    if (base::Status st = ReadTypeDefinition(-id, r); !st.ok()) return st;
  }
}

base::Status Decoder::Decode(mongo::MetricAgentData& out) {
  base::ByteReader r{base::ByteView()};
  base::Result<int64_t> id = NextValue(r);
  if (!id.ok()) return id.status();
  auto it = types_.find(*id);
  if (it == types_.end() || it->second.kind != WireType::kStruct) {
    return Malformed(fmt::format("value of type id {} is not a known struct", *id));
  }
  const WireType& t = it->second;
  // Reset first, since fields left out of the stream must read as zero.
  out = mongo::MetricAgentData{};
  return ForEachField(r, [&](int64_t i) -> base::Status {
    if (static_cast<size_t>(i) >= t.fields.size()) return Malformed("field out of range");
    const auto& [name, ftype] = t.fields[static_cast<size_t>(i)];
    // Fields are matched by name and type, not position, so the sender's field order does not
    // matter and extra fields are skipped.
    if (name == "Type" && ftype == kUint) {
      uint64_t v;
      // Values above 255 do not fit the uint8 Type and are refused.
      if (!GetUint(r, v) || v > 0xFF) return Malformed("Type out of range");
      out.Type = static_cast<uint8_t>(v);
      return base::Status::Ok();
    }
    if ((name == "Name" || name == "Value") && ftype == kString) {
      return GetString(r, name == "Name" ? out.Name : out.Value) ? base::Status::Ok()
                                                                 : Malformed("truncated string");
    }
    return Skip(ftype, r, 0);
  });
}

}  // namespace nb::delivery::gob
