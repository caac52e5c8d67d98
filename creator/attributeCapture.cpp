// creator/attributeCapture.cpp - extended attributes read through an open file, kept for the run.
#include "creator/attributeCapture.h"

#include <cstring>

#include "format/posixRecords.h"

namespace creator {

namespace {

// Copies the number in the machine's own byte order, which loadNumber reads back; memcpy is used
// because the packed items give no alignment.
void appendNumber(std::string& out, uint32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, sizeof bytes);
  out.append(bytes, sizeof bytes);
}

uint32_t loadNumber(const char* at) {
  uint32_t value = 0;
  std::memcpy(&value, at, sizeof value);
  return value;
}

constexpr size_t itemHeader = 1 + 4 + 4;

}  // namespace

bool CapturedCursor::next(CapturedItem& item) {
  // Items are appended whole, so the walk ends exactly at the end of the string; an empty string
  // ends it at once.
  if (items_.size() - at_ < itemHeader) return false;
  const char* at = items_.data() + at_;
  item.failed = at[0] != 0;
  item.nameLength = loadNumber(at + 1);
  // This field holds the error code of a failed read, otherwise the value's length. A 6-byte name
  // with a 3-byte value advances the cursor by 9 + 6 + 3 = 18 bytes, a failed one by 15.
  const uint32_t second = loadNumber(at + 5);
  item.code = item.failed ? second : 0;
  item.valueLength = item.failed ? 0 : second;
  // Name and value point into the captured string without a terminator, so they hold only while
  // that string is unchanged.
  item.name = at + itemHeader;
  item.value = reinterpret_cast<const uint8_t*>(item.name + item.nameLength);
  at_ += itemHeader + item.nameLength + item.valueLength;
  return true;
}

void AttributeReader::capture(os::File file, CapturedAttributes& out) {
  out.clear();
  out.taken = true;
  if (!list_) {
    list_.reset(new char[attributeListCapacity + 1]);
    value_.reset(new uint8_t[attributeValueCapacity]);
  }
  char* list = list_.get();
  uint32_t listLength = 0;
  out.listed = os::listExtendedAttributes(file, list, attributeListCapacity, listLength);
  if (out.listed != os::Outcome::ok) {
    out.listCode = os::lastError();
    // With no length the loop below does not run, and only the outcome and its code are kept.
    listLength = 0;
  }
  // Uses the extra byte of the buffer, so strlen stops inside it even if the last name lacks its
  // zero.
  list[listLength] = 0;
  for (uint32_t at = 0; at < listLength;) {
    const char* name = list + at;
    const uint32_t nameLength = uint32_t(std::strlen(name));
    // Steps over the name and its zero before any continue, so a skipped name cannot stall the
    // loop.
    at += nameLength + 1;
    if (nameLength == 0 || nameLength > fmt::maxXattrName) continue;
    uint32_t valueLength = 0;
    const os::Outcome read = os::readExtendedAttribute(file, name, value_.get(),
                                                       attributeValueCapacity, valueLength);
    if (read == os::Outcome::notFound) continue;  // removed meanwhile
    const bool failed = read != os::Outcome::ok;
    out.items.push_back(failed ? char(1) : char(0));
    appendNumber(out.items, nameLength);
    appendNumber(out.items, failed ? os::lastError() : valueLength);
    out.items.append(name, nameLength);
    if (!failed) out.items.append(reinterpret_cast<const char*>(value_.get()), valueLength);
    if (out.items.size() > capturedBytesLimit) {
      out.clear();  // not taken: the run lists them
      return;
    }
  }
}

}  // namespace creator
