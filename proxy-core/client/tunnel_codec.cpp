/*
 * Converts the handshake and target messages to and from MessagePack maps with string keys. The
 * encoders append each piece to one growing buffer. The decoders share a Reader: Entries first
 * validates the whole value, then walks the map and hands each key to a callback that must consume
 * exactly one value. That first check is what lets the later reads go without bounds checks.
 */
#include "client/tunnel_codec.hpp"

#include <msgpuck.h>

#include <functional>
#include <string_view>

namespace torva::client {
namespace {

void PutStr(Bytes& out, std::string_view s) {
  // Keeps an offset and not a pointer, because resize may move the buffer. The size covers header
  // and text: "token" takes 1 + 5 = 6 bytes.
  std::size_t at = out.size();
  out.resize(at + mp_sizeof_str(static_cast<std::uint32_t>(s.size())));
  mp_encode_str(reinterpret_cast<char*>(out.data() + at), s.data(),
                static_cast<std::uint32_t>(s.size()));
}

void PutMapHeader(Bytes& out, std::uint32_t n) {
  std::size_t at = out.size();
  out.resize(at + mp_sizeof_map(n));
  mp_encode_map(reinterpret_cast<char*>(out.data() + at), n);
}

// Fixed-width forms on purpose: the far end expects them for every value.
void PutU8(Bytes& out, std::uint8_t v) {
  // 0xcc marks an 8-bit unsigned value, so 1 is written as cc 01 and not in the one-byte short
  // form.
  out.push_back(0xcc);
  out.push_back(v);
}
void PutU16(Bytes& out, std::uint16_t v) {
  // 0xcd marks a 16-bit unsigned value, high byte first: port 443 is 0x01bb and is written as cd
  // 01 bb.
  out.push_back(0xcd);
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// A cursor over one validated MessagePack value.
class Reader {
 public:
  // Only points into `data`, which must outlive the reader.
  explicit Reader(std::span<const std::uint8_t> data)
      : p_(reinterpret_cast<const char*>(data.data())), end_(p_ + data.size()) {}

  // Checks that one complete, well-formed value starts at the cursor.
  // mp_check alone is not enough: it counts the values still due in an int,
  // which a map or array header claiming about 2^30 entries or more wraps, and it
  // then passes truncated data. Containers are counted here in 64 bits and
  // only scalars are left to mp_check.
  Result<void> Validate() const {
    if (p_ == end_) return Error("msgpack: 数据为空");
    const Error bad("msgpack: 数据不完整或格式错误");
    const char* q = p_;
    // Counts the values still owed. A map header for two pairs raises it from 1 to 5, then the
    // header itself is paid off, leaving 4 for the keys and values.
    std::uint64_t due = 1;
    while (due > 0) {
      if (q == end_) return bad;
      switch (mp_typeof(*q)) {
        case MP_ARRAY:
          // A positive result means the header itself is cut short, so this must pass before the
          // count is decoded.
          if (mp_check_array(q, end_) > 0) return bad;
          due += mp_decode_array(&q);
          break;
        case MP_MAP:
          if (mp_check_map(q, end_) > 0) return bad;
          // Each entry owes a key and a value. The product is formed in 64 bits, since doubling a
          // count of 2^31 would wrap to 0 in 32.
          due += 2 * std::uint64_t{mp_decode_map(&q)};
          break;
        default:
          if (mp_check(&q, end_) != 0) return bad;
      }
      --due;
      // Every value takes at least one byte.
      if (due > static_cast<std::uint64_t>(end_ - q)) return bad;
    }
    // Only the first value is checked; bytes that follow it are accepted and ignored.
    return Ok();
  }

  // Reads the byte at the cursor unchecked, so it may be called only after Validate has passed and
  // while a value is still due. The same holds for the other reads below.
  mp_type Type() const { return mp_typeof(*p_); }
  std::uint32_t Map() { return mp_decode_map(&p_); }
  std::string Str() {
    std::uint32_t len = 0;
    const char* s = mp_decode_str(&p_, &len);
    return std::string(s, len);
  }
  void Skip() { mp_next(&p_); }

  Result<std::string> StrField(std::string_view key) {
    // Nil is read as an empty string, and BoolField likewise reads it as false. UintField has no
    // such case and reports nil as a wrong type.
    if (Type() == MP_NIL) {
      mp_decode_nil(&p_);
      return std::string();
    }
    if (Type() != MP_STR) return TypeError(key, "string");
    return Str();
  }
  Result<bool> BoolField(std::string_view key) {
    if (Type() == MP_NIL) {
      mp_decode_nil(&p_);
      return false;
    }
    if (Type() != MP_BOOL) return TypeError(key, "bool");
    return mp_decode_bool(&p_);
  }
  Result<std::uint64_t> UintField(std::string_view key, std::uint64_t max) {
    std::uint64_t v = 0;
    if (Type() == MP_UINT) {
      v = mp_decode_uint(&p_);
    } else if (Type() == MP_INT) {
      std::int64_t s = mp_decode_int(&p_);
      if (s < 0) return Error::Format("msgpack: 字段 {} 超出范围: {}", key, s);
      v = static_cast<std::uint64_t>(s);
    } else {
      return TypeError(key, "integer");
    }
    // Keeps the callers' narrowing casts exact: a port of 65536 is an error here and does not turn
    // into 0.
    if (v > max) return Error::Format("msgpack: 字段 {} 超出范围: {}", key, v);
    return v;
  }

  // Walks a map of string keys, handing each key to `field`, which must
  // consume the value (or Skip it).
  Result<void> Entries(const std::function<Result<void>(const std::string&)>& field) {
    if (auto v = Validate(); !v) return v;
    if (Type() != MP_MAP) return Error("msgpack: 需要 map 类型");
    std::uint32_t n = Map();
    for (std::uint32_t i = 0; i < n; ++i) {
      if (Type() != MP_STR) return Error("msgpack: map 的键不是字符串");
      std::string key = Str();
      // The first error ends the walk. Repeated keys are not detected: the callback runs again, so
      // in the decoders below the later value wins.
      if (auto r = field(key); !r) return r;
    }
    return Ok();
  }

 private:
  static Error TypeError(std::string_view key, std::string_view want) {
    return Error::Format("msgpack: 字段 {} 的类型不是 {}", key, want);
  }

  const char* p_;
  const char* end_;
};

}  // namespace

Bytes EncodeHandshakeRequest(const HandshakeRequest& req) {
  Bytes out;
  // An empty key is left out altogether, and the map header must then announce one entry, not two.
  const bool keyed = !req.random_key.empty();
  PutMapHeader(out, keyed ? 2 : 1);
  PutStr(out, "token");
  PutStr(out, req.token);
  if (keyed) {
    PutStr(out, "random_key");
    PutStr(out, req.random_key);
  }
  return out;
}

Bytes EncodeHandshakeResponse(const HandshakeResponse& resp) {
  Bytes out;
  PutMapHeader(out, 2);
  PutStr(out, "success");
  // 0xc3 and 0xc2 are the MessagePack bytes for true and false.
  out.push_back(resp.success ? 0xc3 : 0xc2);
  PutStr(out, "message");
  PutStr(out, resp.message);
  return out;
}

Bytes EncodeTargetInfo(const TargetInfo& info) {
  Bytes out;
  PutMapHeader(out, 4);
  PutStr(out, "address");
  PutStr(out, info.address);
  PutStr(out, "port");
  PutU16(out, info.port);
  PutStr(out, "command");
  PutU8(out, info.command);
  PutStr(out, "protocol_type");
  PutU8(out, info.protocol_type);
  return out;
}

Result<HandshakeResponse> DecodeHandshakeResponse(std::span<const std::uint8_t> data) {
  HandshakeResponse resp;
  Reader r(data);
  auto done = r.Entries([&](const std::string& key) -> Result<void> {
    if (key == "success") {
      auto v = r.BoolField(key);
      if (!v) return v.error();
      resp.success = *v;
    } else if (key == "message") {
      auto v = r.StrField(key);
      if (!v) return v.error();
      resp.message = std::move(*v);
    } else {
      // Unknown keys are stepped over, so a peer may add fields. Without the skip the cursor would
      // stay on the value and read it as the next key.
      r.Skip();
    }
    return Ok();
  });
  if (!done) return done.error();
  return resp;
}

Result<HandshakeRequest> DecodeHandshakeRequest(std::span<const std::uint8_t> data) {
  HandshakeRequest req;
  Reader r(data);
  auto done = r.Entries([&](const std::string& key) -> Result<void> {
    if (key == "token" || key == "random_key") {
      // The random key is returned as the text that was sent; its Base64 form is not decoded or
      // checked here, and a missing key is not an error.
      auto v = r.StrField(key);
      if (!v) return v.error();
      (key == "token" ? req.token : req.random_key) = std::move(*v);
    } else {
      r.Skip();
    }
    return Ok();
  });
  if (!done) return done.error();
  return req;
}

Result<TargetInfo> DecodeTargetInfo(std::span<const std::uint8_t> data) {
  TargetInfo info;
  // Separate flags are needed because an absent field cannot be told from one sent as zero or
  // empty. protocol_type has no flag: it is optional and keeps its default when missing.
  bool have_address = false, have_port = false, have_command = false;
  Reader r(data);
  auto done = r.Entries([&](const std::string& key) -> Result<void> {
    if (key == "address") {
      auto v = r.StrField(key);
      if (!v) return v.error();
      info.address = std::move(*v);
      have_address = true;
    } else if (key == "port") {
      auto v = r.UintField(key, 0xffff);
      if (!v) return v.error();
      info.port = static_cast<std::uint16_t>(*v);
      have_port = true;
    } else if (key == "command" || key == "protocol_type") {
      auto v = r.UintField(key, 0xff);
      if (!v) return v.error();
      if (key == "command") {
        info.command = static_cast<std::uint8_t>(*v);
        have_command = true;
      } else {
        info.protocol_type = static_cast<std::uint8_t>(*v);
      }
    } else {
      r.Skip();
    }
    return Ok();
  });
  if (!done) return done.error();
  if (!have_address || !have_port || !have_command) {
    return Error("msgpack: 目标信息缺少 address、port 或 command");
  }
  return info;
}

}  // namespace torva::client
