// SPDX-License-Identifier: MIT
// The backend over formats/: one open archive_formats::Archive. Its listing
// is the archive's member list as read at the open; Complete() tells whether
// it reached the archive's end. A member is decoded into the member's
// content through a Sink that stops at the drive's limit, so a member that
// decodes past its stated size is cut off there as corrupt.
#include "platform/archive/formats_backend.h"

#include "platform/archive/archive_drive.h"
#include "platform/text/cp437.h"

namespace dos::archive {
namespace {

class ContentWriter final : public archive_formats::Sink {
 public:
  ContentWriter(Content& content, std::uint64_t limit) : content_(content), limit_(limit) {}
  bool Write(const std::uint8_t* data, std::size_t count) override {
    if (content_.Length() + count > limit_) {
      reason_ = HoldsMore(limit_);
      return false;
    }
    return content_.Append(data, count, reason_);
  }
  const std::string& Reason() const { return reason_; }

 private:
  Content& content_;
  std::uint64_t limit_;
  std::string reason_;
};

class FormatsBackend final : public Backend {
 public:
  explicit FormatsBackend(std::unique_ptr<archive_formats::Archive> archive) : archive_(std::move(archive)) {}

  ListingEnd List(const std::function<bool(const CatalogueEntry&)>& add, std::string& reason) override {
    reason.clear();
    for (const archive_formats::Member& m : archive_->Members()) {
      CatalogueEntry e;
      e.type = m.folder ? CatalogueEntry::Type::Folder : CatalogueEntry::Type::File;
      e.path = m.utf8 ? m.name : cp437::ToUtf8(m.name, true);
      e.dosTime = m.dosTime;
      e.sizeStated = !m.folder;
      e.size = m.size;
      e.hasDosBits = m.hasAttributes;
      e.dosBits = m.attributes;
      e.readOnly = m.hasAttributes && (m.attributes & attr::ReadOnly) != 0;
      if (!add(e)) return ListingEnd::Stopped;
    }
    return archive_->Complete(reason) ? ListingEnd::Complete : ListingEnd::Incomplete;
  }

  bool Read(long entry, std::uint64_t limit, bool exact, Content& content, SpareBuffers& spares,
            std::string& reason) override {
    const auto& members = archive_->Members();
    if (entry < 0 || static_cast<std::size_t>(entry) >= members.size()) {
      reason = "the member is gone from the archive";
      return false;
    }
    content.Adopt(spares.Take(members[static_cast<std::size_t>(entry)].size),
                  members[static_cast<std::size_t>(entry)].size);
    ContentWriter writer(content, limit);
    if (!archive_->Extract(static_cast<std::size_t>(entry), limit, writer, reason)) {
      if (!writer.Reason().empty()) reason = writer.Reason();
      if (reason.empty()) reason = "the member's data cannot be read";
      return false;
    }
    if (exact && content.Length() != limit) {
      reason = EndsEarly(content.Length(), limit);
      return false;
    }
    return true;
  }

 private:
  std::unique_ptr<archive_formats::Archive> archive_;
};

}  // namespace

std::unique_ptr<Backend> MakeFormatsBackend(std::unique_ptr<archive_formats::Archive> archive) {
  return std::make_unique<FormatsBackend>(std::move(archive));
}

}  // namespace dos::archive
