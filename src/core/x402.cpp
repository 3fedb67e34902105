/*
 * Answers an HTTP 402 with a signed payment header. payment_signature_for pulls the requirement
 * text out of the headers or body and passes it to X402Payer, which decodes it, picks an entry,
 * packs its fields into a TransferAuthorization, hashes that with typed_data_digest and signs the
 * digest; the result is written back as Base64 JSON. The parsing and hashing helpers hold no
 * state. What is shared is the process-wide secp256k1 context and the one-time libsodium start-up,
 * both made on first use. Failures travel up as X402Error until payment_signature_for turns them
 * into an empty result.
 */
#include "core/x402.hpp"

#include "core/base/encoding.hpp"
#include "core/base/env.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"

#include <cryptopp/keccak.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <set>
#include <utility>

namespace orvex::x402 {

namespace {

// Hashed byte for byte into the domain separator. A changed space, name or field order gives
// another type hash, and the verifying contract would then recover a different signer.
constexpr std::string_view kDomainType =
    "EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)";
// The parameter order here is also the order in which typed_data_digest lays out the message
// words, so the two must change together.
constexpr std::string_view kTransferType =
    "TransferWithAuthorization(address from,address to,uint256 value,uint256 validAfter,"
    "uint256 validBefore,bytes32 nonce)";

// Array order is precedence: from_env stops at the first variable that is set and not blank.
constexpr std::string_view kKeyVariables[] = {"ORVEX_X402_PRIVATE_KEY", "ORVEX_X402_EVM_PRIVATE_KEY",
                                              "X402_PRIVATE_KEY"};

X402Error err(X402Error::Kind kind, std::string_view text = {}) { return X402Error{kind, std::string(text)}; }

// sodium_init gives 0 on success, 1 when already initialised and -1 on failure, hence the test for
// >= 0. The outcome is kept in a static, so a failure also sticks for the life of the process.
bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// One context for the process: only read after it is made (signing and key
// derivation take it const), so it is safe to share between threads.
const secp256k1_context* secp_context() {
    // Initialising a function-local static runs once even when several threads arrive together. A
    // null context would be kept as well, which is why callers test for it.
    static const secp256k1_context* ctx = [] {
        secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        if (c != nullptr && sodium_ready()) {
            unsigned char seed[32];
            randombytes_buf(seed, sizeof seed);
            // Blinding against side channels; a failure leaves the context usable.
            if (secp256k1_context_randomize(c, seed) != 1) { /* unblinded, still correct */ }
            // sodium_memzero is used because an ordinary memset on a buffer about to go out of
            // scope may be optimised away.
            sodium_memzero(seed, sizeof seed);
        }
        return c;
    }();
    return ctx;
}

// Returns -1 for anything that is not a hex digit, so decode_hex can test both halves of a byte
// with one sign check.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex digits of either case into exactly out.size() bytes.
template <std::size_t N>
bool decode_hex(std::string_view hex, std::array<std::uint8_t, N>& out) {
    // Checking the length first keeps the index 2 * i + 1 in range below and rejects odd digit
    // counts. A bad digit later on can leave out partly written, so its content counts only when
    // the result is true.
    if (hex.size() != 2 * N) return false;
    for (std::size_t i = 0; i < N; ++i) {
        const int hi = hex_value(hex[2 * i]);
        const int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // The first digit is the high half: "a3" gives 10 << 4 | 3 = 163.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Writes a uint256 word: 24 zero bytes, then the value in big-endian order. For v = 258, byte 31
// becomes 2 and byte 30 becomes 1. The caller must provide 32 writable bytes.
void put_u64(std::uint8_t* word32, std::uint64_t v) {
    std::fill(word32, word32 + 24, 0);
    for (int i = 0; i < 8; ++i) word32[31 - i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// An address is right-aligned in its 32-byte word, so 12 zero bytes come before its 20 bytes.
void put_address(std::uint8_t* word32, const Address& a) {
    std::fill(word32, word32 + 12, 0);
    std::copy(a.begin(), a.end(), word32 + 12);
}

void put_bytes(std::uint8_t* word32, const Bytes32& b) { std::copy(b.begin(), b.end(), word32); }

// Accepts tab and printable ASCII. The parameter is unsigned so that bytes from 0x80 up compare as
// large values and not as negative ones.
bool is_clean_header_byte(unsigned char c) { return c == 0x09 || (c >= 0x20 && c <= 0x7E); }

// Parses one JSON document (only white space after it), failing on an object that
// names a key twice.
X402Result<json::Value> parse_json_strict(std::string_view bytes) {
    auto parsed = json::parse_tracking_duplicates(bytes);
    if (!parsed) return std::unexpected(err(X402Error::Kind::Json, parsed.error().message));
    // Repeated keys are refused because they would leave it open which value, for instance which
    // amount, is being agreed to. The error names the first one found.
    if (!parsed->duplicate_keys.empty())
        return std::unexpected(err(X402Error::Kind::Json, record::duplicate_field(parsed->duplicate_keys.front().key).message));
    return std::move(parsed->value);
}

// Decimal digits of a big-endian 256-bit number without leading zeros.
std::string canonical_decimal(std::string_view digits) {
    // "007" becomes "7" and "000" becomes "0". Empty text would give "0" too, but parse_amount has
    // already refused it by the time the payload is written.
    const auto first = digits.find_first_not_of('0');
    if (first == std::string_view::npos) return "0";
    return std::string(digits.substr(first));
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // Signed addition overflows only when both operands have the same sign, so the sign of b alone
    // tells which limit to clamp to.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
    return r;
}

// The fallback also applies when extra is not an object or the member is not a string; a wrong
// type is not reported as an error. A string that is present is used as it stands, even if empty.
std::string text_member(const std::optional<json::Value>& extra, const char* key, std::string_view fallback) {
    if (extra && extra->is_object()) {
        auto it = extra->find(key);
        if (it != extra->end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(fallback);
}

}  // namespace

// ------------------------------------------------------------------ reading

std::optional<std::string> extract_payment_required_header(const http::HeaderMap& headers, std::string_view body) {
    auto found = headers.find("payment-required");  // the first value of the name
    // The prefixed name is looked up only when the plain one is absent. If the header found
    // contains an unacceptable byte, the search goes on to the body and not to the other header.
    if (found == headers.end()) found = headers.find("x-payment-required");
    if (found != headers.end()) {
        const std::string& value = found->second;
        if (std::all_of(value.begin(), value.end(), [](char c) { return is_clean_header_byte(static_cast<unsigned char>(c)); }))
            return value;
    }
    const auto parsed = json::parse(body);
    if (!parsed) return std::nullopt;
    const json::Value& doc = *parsed;
    const json::Value* root = &doc;
    if (doc.is_object()) {
        // Once "detail" exists it replaces the top level as the place to look. If it is not an
        // object, the result is empty even when the top level has an "x402" member.
        if (auto it = doc.find("detail"); it != doc.end()) root = &*it;
    }
    if (!root->is_object()) return std::nullopt;
    auto x = root->find("x402");
    if (x == root->end() || !x->is_object()) return std::nullopt;
    auto h = x->find("payment_required_header");
    if (h == x->end() || !h->is_string()) return std::nullopt;
    return h->get<std::string>();
}

X402Result<PaymentRequired> decode_payment_required_header(std::string_view text) {
    auto bytes = encoding::base64_decode_strict(text::trim(text));
    if (!bytes) return std::unexpected(err(X402Error::Kind::Base64));
    auto doc = parse_json_strict(*bytes);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto required = record::read<PaymentRequired>(*doc);
    if (!required) return std::unexpected(err(X402Error::Kind::Json, required.error().message));
    return std::move(*required);
}

X402Result<std::string> encode_payment_signature_header(const PaymentPayload& payload) {
    return encoding::base64_encode(record::to_json_text(payload));
}

// ------------------------------------------------------------------ primitives

Bytes32 keccak256(std::span<const std::uint8_t> bytes) {
    Bytes32 out{};
    CryptoPP::Keccak_256 h;
    h.Update(bytes.data(), bytes.size());
    h.Final(out.data());
    return out;
}

Bytes32 keccak256(std::string_view bytes) {
    return keccak256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

X402Result<Address> parse_address(std::string_view text) {
    std::string_view t = text::trim(text);
    // The prefix test is case-sensitive: text starting with "0X" keeps those two characters and
    // fails on length or on the digit "X". Errors carry the text as passed in, before trimming.
    if (t.starts_with("0x")) {
        if (t.size() != 42) return std::unexpected(err(X402Error::Kind::InvalidAddress, text));
        t.remove_prefix(2);
    } else if (t.size() != 40) {
        return std::unexpected(err(X402Error::Kind::InvalidAddress, text));
    }
    Address a{};
    if (!decode_hex(t, a)) return std::unexpected(err(X402Error::Kind::InvalidAddress, text));
    return a;
}

// EIP-55 hashes the lowercase hex text without "0x", not the 20 raw bytes, so this relies on
// to_hex producing lowercase.
std::string to_checksum_address(const Address& address) {
    std::string hex = to_hex(address);
    const Bytes32 h = keccak256(hex);
    for (std::size_t i = 0; i < hex.size(); ++i) {
        // Character i is paired with hex digit i of the hash, high half first. For i = 5 that is
        // the low half of h[2]. A letter is raised to upper case when its paired digit is 8 or
        // more; decimal digits have no case and stay.
        const std::uint8_t nibble = (i % 2 == 0) ? h[i / 2] >> 4 : h[i / 2] & 0x0F;
        if (nibble >= 8 && hex[i] >= 'a' && hex[i] <= 'f') hex[i] = static_cast<char>(hex[i] - 'a' + 'A');
    }
    return "0x" + hex;
}

X402Result<std::uint64_t> parse_chain_id(std::string_view network) {
    std::string_view t = text::trim(network);
    if (!t.starts_with("eip155:")) return std::unexpected(err(X402Error::Kind::InvalidValue, network));
    t.remove_prefix(7);
    // std::from_chars does not accept a leading plus, so one is removed by hand. A second one
    // fails the digit test that follows.
    if (t.starts_with('+')) t.remove_prefix(1);
    // The empty test refuses "eip155:" and "eip155:+", which all_of would let through because it
    // is true for an empty range.
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected(err(X402Error::Kind::InvalidValue, network));
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), id);
    // Reports a value too large for 64 bits, such as 18446744073709551616, which passes the digit
    // test.
    if (ec != std::errc() || end != t.data() + t.size())
        return std::unexpected(err(X402Error::Kind::InvalidValue, network));
    return id;
}

X402Result<Bytes32> parse_amount(std::string_view amount) {
    const std::string_view t = text::trim(amount);
    if (t.empty()) return std::unexpected(err(X402Error::Kind::InvalidValue, amount));
    // Long multiplication in base 256: for each digit, the whole number is multiplied by 10 and
    // the digit added, from the lowest byte up. For "300", after "30" the last byte is 30; the
    // final 0 gives 300, so n[31] = 44 and a carry of 1 goes into n[30].
    Bytes32 n{};
    for (char c : t) {
        if (c < '0' || c > '9') return std::unexpected(err(X402Error::Kind::InvalidValue, amount));
        unsigned carry = static_cast<unsigned>(c - '0');
        for (int i = 31; i >= 0; --i) {
            // The largest possible v is 255 * 10 + 9 = 2559, whose carry is 9, so the carry stays
            // at 9 or less across all 32 bytes.
            const unsigned v = n[i] * 10u + carry;
            n[i] = static_cast<std::uint8_t>(v & 0xFF);
            carry = v >> 8;
        }
        if (carry != 0) return std::unexpected(err(X402Error::Kind::InvalidValue, amount));  // 2^256 or more
    }
    return n;
}

Bytes32 typed_data_digest(const TransferAuthorization& a) {
    // Five 32-byte words in the order of kDomainType, after its type hash. EIP-712 puts strings in
    // as their Keccak hash, which keeps the layout at a fixed size whatever the length of name and
    // version.
    std::array<std::uint8_t, 160> domain{};
    put_bytes(domain.data(), keccak256(kDomainType));
    put_bytes(domain.data() + 32, keccak256(a.domain_name));
    put_bytes(domain.data() + 64, keccak256(a.domain_version));
    put_u64(domain.data() + 96, a.chain_id);
    put_address(domain.data() + 128, a.verifying_contract);
    const Bytes32 domain_separator = keccak256(domain);

    // Seven words: the type hash, then the six fields in the order of kTransferType. Both times
    // take a full word although they are held in 64 bits.
    std::array<std::uint8_t, 224> message{};
    put_bytes(message.data(), keccak256(kTransferType));
    put_address(message.data() + 32, a.from);
    put_address(message.data() + 64, a.to);
    put_bytes(message.data() + 96, a.value);
    put_u64(message.data() + 128, a.valid_after);
    put_u64(message.data() + 160, a.valid_before);
    put_bytes(message.data() + 192, a.nonce);
    const Bytes32 struct_hash = keccak256(message);

    std::array<std::uint8_t, 66> envelope{};
    // The 0x19 0x01 prefix marks EIP-712 data, so that the signed bytes cannot pass for an
    // Ethereum transaction. Two prefix bytes and two 32-byte hashes make the 66 bytes.
    envelope[0] = 0x19;
    envelope[1] = 0x01;
    std::copy(domain_separator.begin(), domain_separator.end(), envelope.begin() + 2);
    std::copy(struct_hash.begin(), struct_hash.end(), envelope.begin() + 34);
    return keccak256(envelope);
}

// ------------------------------------------------------------------ the payer

std::optional<X402Payer> X402Payer::from_env() {
    for (std::string_view name : kKeyVariables) {
        auto value = env::get_non_blank(name);
        if (!value) continue;
        auto payer = from_key_text(*value);
        // Clears this copy of the key text before the string releases its memory. It has to come
        // after from_key_text, which reads the same buffer through a view.
        sodium_memzero(value->data(), value->size());
        return payer;  // the first configured variable decides, good or bad
    }
    return std::nullopt;
}

std::optional<X402Payer> X402Payer::from_key_text(std::string_view text) {
    const secp256k1_context* ctx = secp_context();
    if (ctx == nullptr || !sodium_ready()) return std::nullopt;
    std::string_view hex = text::trim(text);
    if (hex.starts_with("0x")) hex.remove_prefix(2);
    // The secret is decoded straight into the payer, so the early returns below also clear it
    // through the destructor.
    X402Payer payer;
    if (!decode_hex(hex, payer.secret_)) return std::nullopt;
    // 32 bytes are not enough to make a key: zero and values at or above the curve order are
    // refused here.
    if (secp256k1_ec_seckey_verify(ctx, payer.secret_.data()) != 1) return std::nullopt;

    secp256k1_pubkey pub;
    if (secp256k1_ec_pubkey_create(ctx, &pub, payer.secret_.data()) != 1) return std::nullopt;
    std::array<std::uint8_t, 65> point{};
    std::size_t point_len = point.size();
    secp256k1_ec_pubkey_serialize(ctx, point.data(), &point_len, &pub, SECP256K1_EC_UNCOMPRESSED);
    // The uncompressed form is a 0x04 byte followed by x and y. An Ethereum address is the last 20
    // bytes of the Keccak hash of those 64 coordinate bytes, so the leading byte is skipped.
    const Bytes32 h = keccak256(std::span<const std::uint8_t>(point.data() + 1, 64));
    std::copy(h.begin() + 12, h.end(), payer.address_.begin());
    payer.address_text_ = to_checksum_address(payer.address_);
    return payer;
}

X402Payer::X402Payer(X402Payer&& other) noexcept
    : secret_(other.secret_), address_(other.address_), address_text_(std::move(other.address_text_)) {
    // Moving a std::array copies it, so the source would still hold the secret if it were not
    // cleared here.
    other.wipe();
}

X402Payer& X402Payer::operator=(X402Payer&& other) noexcept {
    // Without this test, assigning a payer to itself would wipe its own secret.
    if (this != &other) {
        secret_ = other.secret_;
        address_ = other.address_;
        address_text_ = std::move(other.address_text_);
        other.wipe();
    }
    return *this;
}

X402Payer::~X402Payer() { wipe(); }

void X402Payer::wipe() noexcept { sodium_memzero(secret_.data(), secret_.size()); }

// The digest is signed as given, with no further hashing, so the caller must pass a finished
// 32-byte hash such as the one from typed_data_digest.
X402Result<std::array<std::uint8_t, 65>> X402Payer::sign_digest(const Bytes32& digest) const {
    const secp256k1_context* ctx = secp_context();
    if (ctx == nullptr) return std::unexpected(err(X402Error::Kind::Signing));
    secp256k1_ecdsa_recoverable_signature sig;
    // The default nonce function is RFC 6979; the library always returns the low-s
    // form and adjusts the recovery id to match.
    if (secp256k1_ecdsa_sign_recoverable(ctx, &sig, digest.data(), secret_.data(), nullptr, nullptr) != 1)
        return std::unexpected(err(X402Error::Kind::Signing));
    std::array<std::uint8_t, 65> out{};
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, out.data(), &recid, &sig);
    // The compact form fills bytes 0 to 63 with r and s, leaving the last byte for v. Ethereum
    // counts v from 27, so recovery id 1 becomes 28.
    out[64] = static_cast<std::uint8_t>(27 + recid);
    return out;
}

X402Result<std::string> X402Payer::build_payment_signature_header(std::string_view requirement_text) const {
    SigningInputs inputs;
    inputs.now_secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // libsodium must be initialised before random bytes are drawn. The nonce has to be fresh
    // because an EIP-3009 token accepts a given nonce once per paying address.
    if (!sodium_ready()) return std::unexpected(err(X402Error::Kind::Signing));
    randombytes_buf(inputs.nonce.data(), inputs.nonce.size());
    return build_payment_signature_header(requirement_text, inputs);
}

X402Result<std::string> X402Payer::build_payment_signature_header(std::string_view requirement_text,
                                                                  const SigningInputs& inputs) const {
    auto required = decode_payment_required_header(requirement_text);
    if (!required) return std::unexpected(std::move(required.error()));
    if (required->accepts.empty()) return std::unexpected(err(X402Error::Kind::NoRequirements));
    // The service's order decides: the first entry whose scheme is exactly "exact" is used, and
    // later ones are not tried even if this one fails to parse.
    auto chosen = std::find_if(required->accepts.begin(), required->accepts.end(),
                               [](const PaymentRequirements& r) { return r.scheme == "exact"; });
    if (chosen == required->accepts.end())
        return std::unexpected(err(X402Error::Kind::UnsupportedScheme, required->accepts.front().scheme));
    // Refers into required->accepts, so required must stay alive and unmodified until the payload
    // has been filled in.
    const PaymentRequirements& req = *chosen;

    TransferAuthorization auth;
    auto chain_id = parse_chain_id(req.network);
    if (!chain_id) return std::unexpected(std::move(chain_id.error()));
    auth.chain_id = *chain_id;
    auto contract = parse_address(req.asset);
    if (!contract) return std::unexpected(std::move(contract.error()));
    auth.verifying_contract = *contract;
    // Name and version must equal those in the token contract's own EIP-712 domain, or the
    // signature will not verify there. The fallbacks serve requirements that leave them out.
    auth.domain_name = text_member(req.extra, "name", "USDC");
    auth.domain_version = text_member(req.extra, "version", "1");
    auth.nonce = inputs.nonce;

    // A zero or negative timeout is raised to 1, so that valid_before still lies after the clock
    // reading.
    const std::int64_t timeout = std::max<std::int64_t>(req.max_timeout_seconds, 1);
    // The window opens 30 seconds before the reading, which tolerates a chain clock that runs
    // slightly behind. With now = 1000 and a timeout of 60 it is 970 to 1060. Clamping at 0 comes
    // before the cast, since a negative value would wrap to a huge unsigned time.
    auth.valid_after = static_cast<std::uint64_t>(std::max<std::int64_t>(saturating_add(inputs.now_secs, -30), 0));
    auth.valid_before = static_cast<std::uint64_t>(std::max<std::int64_t>(saturating_add(inputs.now_secs, timeout), 0));

    // The contract compares the signer it recovers with this address, so it comes from the key and
    // not from the requirement.
    auth.from = address_;
    auto to = parse_address(req.pay_to);
    if (!to) return std::unexpected(std::move(to.error()));
    auth.to = *to;
    auto value = parse_amount(req.amount);
    if (!value) return std::unexpected(std::move(value.error()));
    auth.value = *value;

    auto signature = sign_digest(typed_data_digest(auth));
    if (!signature) return std::unexpected(std::move(signature.error()));

    PaymentPayload payload;
    payload.x402_version = 2;
    // "to" and "value" are sent in the canonical form that was signed (the address in
    // EIP-55 form, the amount as plain decimal digits), so that the service reads the
    // same numbers back; "accepted" keeps the requirement exactly as received.
    payload.payload.authorization = Authorization{
        .from = address_text_,
        .nonce = "0x" + to_hex(auth.nonce),
        .to = to_checksum_address(auth.to),
        .valid_after = std::to_string(auth.valid_after),
        .valid_before = std::to_string(auth.valid_before),
        .value = canonical_decimal(text::trim(req.amount)),
    };
    payload.payload.signature = "0x" + to_hex(*signature);
    payload.accepted = req;
    // Resource and extensions are echoed from the requirement and are not covered by the
    // signature.
    payload.resource = required->resource;
    payload.extensions = required->extensions;
    return encode_payment_signature_header(payload);
}

// ------------------------------------------------------------------ seam for the sender

std::optional<std::string> payment_signature_for(const X402Payer& payer, const http::HeaderMap& headers,
                                                 std::string_view body) {
    // Neither the status code nor the origin of the request is looked at here; the caller has to
    // settle both first, the origin with same_origin.
    auto text = extract_payment_required_header(headers, body);
    if (!text) return std::nullopt;
    auto header = payer.build_payment_signature_header(*text);
    if (!header) return std::nullopt;  // an unpayable requirement: the 402 goes back as it came
    return std::move(*header);
}

bool same_origin(std::string_view url, std::string_view base_url) {
    auto a = url::Url::parse(url);
    auto b = url::Url::parse(base_url);
    // Text that does not parse counts as a different origin, so doubt leads to no payment.
    if (!a || !b) return false;
    const auto web = [](const url::Url& u) { return u.scheme() == "http" || u.scheme() == "https"; };
    // Other schemes are refused before the comparison, so two identical ftp URLs still give false.
    if (!web(*a) || !web(*b)) return false;
    return a->origin() == b->origin();
}

}  // namespace orvex::x402
