// The two records of the offline work queue and their JSON texts.
//
// An entry has one JSON text everywhere: the content of its entry file and the
// form in which queue answers carry it, e.g.
//   {"key":"job-17","kind":"action","payload":[1,2,3,250,255]}
// Statistics travel one way only, as {"entries":1,"bytes_used":58}.
//
// The records carry no rules: the key, kind and size rules are applied when an
// entry is stored (store.hpp); the reader applies none of them.
//
// Thread safety: all functions here are pure and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::native_store {

struct QueueEntry {
    std::string key;
    std::string kind;
    std::vector<std::uint8_t> payload;

    bool operator==(const QueueEntry&) const = default;
};

struct StoreStats {
    std::uint64_t entries = 0;
    std::uint64_t bytes_used = 0;

    bool operator==(const StoreStats&) const = default;
};

// Entry writer: appends the compact entry text of `entry` to `out`. Every
// record has a text; key and kind are written as given (not checked for UTF-8).
void append_entry(std::string& out, const QueueEntry& entry);
// Entry writer: the entry text of `entry` alone, allocated once (at an upper
// bound of its size: room past the text that it never touches).
std::string encode_entry(const QueueEntry& entry);

namespace detail {
// The payload array's text between its brackets, "d," for each byte (the
// last comma included), as the writer chosen for this CPU writes it, or as
// the portable one does; for tests.
std::string payload_cells(const std::vector<std::uint8_t>& bytes, bool portable);
}  // namespace detail

// Entry writer, piece by piece: the text of `encode_entry` in pieces of about
// `piece_bytes` (at least one payload byte each; the first holds the key and
// kind whatever their length), made in one buffer allocated up front, so an
// entry of tens of megabytes is written without its whole text in memory.
// The entry must outlive the pieces and stay unchanged while they are taken.
class EntryPieces {
  public:
    // Throws std::bad_alloc when the buffer cannot be had.
    EntryPieces(const QueueEntry& entry, std::size_t piece_bytes);
    // The next piece, valid until the next call; empty once the text is given.
    std::string_view next();

  private:
    const QueueEntry& entry_;
    std::size_t piece_bytes_;
    std::string buf_;
    std::size_t done_ = 0;  // payload bytes written
    bool started_ = false, finished_ = false;
};

// Entry reader: decodes the whole content of one entry file. Accepts the object
// form (members in any order, other members dropped) and the array form
// [key, kind, payload]. The error, a short description of what was met and
// where, is for diagnostics only; callers treat every error as "no entry".
[[nodiscard]] std::expected<QueueEntry, std::string> decode_entry(std::string_view text);
// Entry reader, the kind alone: for a text that decode_entry decodes, the kind
// it gives, read without decoding the payload (and no further than the kind);
// nullopt when the text is seen not to decode. A kind given is no promise that
// the text decodes: only decode_entry tells.
std::optional<std::string> entry_kind(std::string_view text);

// Statistics writer.
std::string encode_stats(const StoreStats& stats);

}  // namespace tarvex::native_store
