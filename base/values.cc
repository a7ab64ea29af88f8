/*
 * Implements Value, a tagged union of none, bool, int, double, string, blob, Dict and List,
 * together with the two containers. Dict keeps a vector of key and heap-allocated Value pairs
 * sorted by key, so lookups are binary searches and Set inserts at the same position; List holds
 * Values directly. The dotted-path helpers walk nested Dicts one segment at a time, creating
 * missing levels when setting. Moves leave the source container, string or blob empty. ValueView
 * copies scalars out of a Value and points at its containers.
 */
#include "base/values.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/check.h"
#include "base/strings/utf_string_conversions.h"

namespace base {

namespace {

// Stops the process on a null pointer before a view is built from it; both overloads serve the
// C-string constructors.
std::string_view CheckedView(const char* text) {
  CHECK(text);
  return text;
}

std::u16string_view CheckedView(const char16_t* text) {
  CHECK(text);
  return text;
}

// Splits off the first segment of a dotted path. One trailing '.' is
// ignored, so "a." names key a.
std::string_view NextSegment(std::string_view* path, bool* last) {
  // "a.b.c" yields "a" and leaves "b.c"; "a" yields "a" with *last set.
  size_t dot = path->find('.');
  if (dot != std::string_view::npos && dot + 1 == path->size()) {
    dot = std::string_view::npos;
    path->remove_suffix(1);
  }
  *last = dot == std::string_view::npos;
  std::string_view segment = path->substr(0, dot);
  // On the last segment the whole remainder is consumed, leaving path empty.
  path->remove_prefix(*last ? path->size() : dot + 1);
  return segment;
}

}  // namespace

// --- Value::Dict ---

Value::Dict::Dict() = default;

// The source is cleared so a moved-from Dict is always empty, not merely empty in practice.
Value::Dict::Dict(Dict&& other) noexcept : entries_(std::move(other.entries_)) {
  other.entries_.clear();
}

Value::Dict& Value::Dict::operator=(Dict&& other) noexcept {
  if (this != &other) {
    // The old entries are destroyed before the new ones are taken, and the self-check keeps a
    // self-move from emptying the dict.
    entries_.clear();
    entries_ = std::move(other.entries_);
    other.entries_.clear();
  }
  return *this;
}

Value::Dict::~Dict() = default;

Value::Dict Value::Dict::Clone() const {
  Dict copy;
  copy.entries_.reserve(entries_.size());
  for (const Entry& entry : entries_) {
    // Each value is cloned deeply into its own allocation. Copying in order keeps the keys sorted
    // without a re-sort.
    copy.entries_.emplace_back(entry.first,
                               std::make_unique<Value>(entry.second->Clone()));
  }
  return copy;
}

void Value::Dict::clear() { entries_.clear(); }

size_t Value::Dict::LowerBound(std::string_view key) const {
  // Returns the index of the first key not less than key. That index is both the slot a match must
  // occupy and the insert position. With keys {"a", "c"}, "b" gives 1 and "d" gives 2, the size.
  auto it = std::lower_bound(
      entries_.begin(), entries_.end(), key,
      [](const Entry& entry, std::string_view k) { return entry.first < k; });
  return static_cast<size_t>(it - entries_.begin());
}

const Value::Dict::Entry* Value::Dict::FindEntry(std::string_view key) const {
  const size_t index = LowerBound(key);
  // The entry at the lower bound matches only if its key is equal; otherwise the key is absent.
  if (index == entries_.size() || entries_[index].first != key) return nullptr;
  return &entries_[index];
}

const Value* Value::Dict::Find(std::string_view key) const {
  const Entry* entry = FindEntry(key);
  return entry ? entry->second.get() : nullptr;
}

Value* Value::Dict::Find(std::string_view key) {
  // Shares the const lookup. The cast only removes the const that this call added, since this Dict
  // is itself non-const.
  return const_cast<Value*>(std::as_const(*this).Find(key));
}

std::optional<bool> Value::Dict::FindBool(std::string_view key) const {
  const Value* value = Find(key);
  // A missing key and a value of another kind both give nullopt; the typed finders never convert
  // between kinds.
  return value ? value->GetIfBool() : std::nullopt;
}

std::optional<int> Value::Dict::FindInt(std::string_view key) const {
  const Value* value = Find(key);
  return value ? value->GetIfInt() : std::nullopt;
}

std::optional<double> Value::Dict::FindDouble(std::string_view key) const {
  const Value* value = Find(key);
  return value ? value->GetIfDouble() : std::nullopt;
}

const std::string* Value::Dict::FindString(std::string_view key) const {
  const Value* value = Find(key);
  return value ? value->GetIfString() : nullptr;
}

std::string* Value::Dict::FindString(std::string_view key) {
  return const_cast<std::string*>(std::as_const(*this).FindString(key));
}

const Value::Dict* Value::Dict::FindDict(std::string_view key) const {
  const Value* value = Find(key);
  return value ? value->GetIfDict() : nullptr;
}

Value::Dict* Value::Dict::FindDict(std::string_view key) {
  return const_cast<Dict*>(std::as_const(*this).FindDict(key));
}

const Value::List* Value::Dict::FindList(std::string_view key) const {
  const Value* value = Find(key);
  return value ? value->GetIfList() : nullptr;
}

Value::List* Value::Dict::FindList(std::string_view key) {
  return const_cast<List*>(std::as_const(*this).FindList(key));
}

Value* Value::Dict::Set(std::string_view key, Value&& value) {
  // The Value is boxed before the search, and the returned pointer is to the boxed Value. It stays
  // valid when later inserts shift the vector's entries.
  auto stored = std::make_unique<Value>(std::move(value));
  Value* result = stored.get();
  // An existing key is replaced in place; otherwise the entry is inserted at the lower bound,
  // which keeps entries_ sorted and keys unique.
  const size_t index = LowerBound(key);
  if (index < entries_.size() && entries_[index].first == key) {
    // The old value is destroyed here, after the new one is in place.
    entries_[index].second.swap(stored);
  } else {
    entries_.emplace(entries_.begin() + static_cast<ptrdiff_t>(index),
                     std::string(key), std::move(stored));
  }
  return result;
}

Value* Value::Dict::Set(std::string_view key, bool value) {
  return Set(key, Value(value));
}
Value* Value::Dict::Set(std::string_view key, int value) {
  return Set(key, Value(value));
}
Value* Value::Dict::Set(std::string_view key, double value) {
  return Set(key, Value(value));
}
Value* Value::Dict::Set(std::string_view key, std::string_view value) {
  return Set(key, Value(value));
}
Value* Value::Dict::Set(std::string_view key, std::string&& value) {
  return Set(key, Value(std::move(value)));
}
Value* Value::Dict::Set(std::string_view key, const char* value) {
  return Set(key, Value(value));
}
Value* Value::Dict::Set(std::string_view key, std::u16string_view value) {
  return Set(key, Value(value));
}
Value* Value::Dict::Set(std::string_view key, const char16_t* value) {
  return Set(key, Value(value));
}
Value* Value::Dict::Set(std::string_view key, Dict&& value) {
  return Set(key, Value(std::move(value)));
}
Value* Value::Dict::Set(std::string_view key, List&& value) {
  return Set(key, Value(std::move(value)));
}

// Converts a UTF-16 key to the UTF-8 form that entries are stored under.
std::string Value::Dict::KeyFromWide(std::u16string_view key) {
  return WideToUTF8(key);
}

bool Value::Dict::Remove(std::string_view key) {
  const size_t index = LowerBound(key);
  if (index == entries_.size() || entries_[index].first != key) return false;
  // Erasing shifts the later entries down, so the order is kept.
  entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(index));
  return true;
}

const Value* Value::Dict::FindByDottedPath(std::string_view path) const {
  const Dict* current = this;
  // In {a: {b: 1}}, "a.b" finds 1. "a.b.c" returns null because b is not a Dict, and "x.b" returns
  // null because x is missing.
  while (true) {
    bool last;
    const std::string_view segment = NextSegment(&path, &last);
    const Value* found = current->Find(segment);
    if (!found || last) return found;
    current = found->GetIfDict();
    if (!current) return nullptr;
  }
}

Value* Value::Dict::FindByDottedPath(std::string_view path) {
  return const_cast<Value*>(std::as_const(*this).FindByDottedPath(path));
}

std::optional<bool> Value::Dict::FindBoolByDottedPath(
    std::string_view path) const {
  const Value* value = FindByDottedPath(path);
  return value ? value->GetIfBool() : std::nullopt;
}

Value* Value::Dict::SetByDottedPath(std::string_view path, Value&& value) {
  Dict* current = this;
  while (true) {
    bool last;
    const std::string_view segment = NextSegment(&path, &last);
    if (last) return current->Set(segment, std::move(value));
    Value* found = current->Find(segment);
    // A missing level becomes an empty Dict, so "x.y.z" on an empty Dict creates x and y and then
    // sets z.
    if (!found) found = current->Set(segment, Dict());
    current = found->GetIfDict();
    // An existing level that is not a Dict ends the walk with null. Levels already created earlier
    // in the walk stay in place.
    if (!current) return nullptr;
  }
}

Value* Value::Dict::SetByDottedPath(std::string_view path, bool value) {
  return SetByDottedPath(path, Value(value));
}
Value* Value::Dict::SetByDottedPath(std::string_view path, int value) {
  return SetByDottedPath(path, Value(value));
}
Value* Value::Dict::SetByDottedPath(std::string_view path, double value) {
  return SetByDottedPath(path, Value(value));
}
Value* Value::Dict::SetByDottedPath(std::string_view path,
                                    std::string_view value) {
  return SetByDottedPath(path, Value(value));
}
Value* Value::Dict::SetByDottedPath(std::string_view path,
                                    std::string&& value) {
  return SetByDottedPath(path, Value(std::move(value)));
}
Value* Value::Dict::SetByDottedPath(std::string_view path, const char* value) {
  return SetByDottedPath(path, Value(value));
}

bool operator==(const Value::Dict& a, const Value::Dict& b) {
  // The four-iterator std::equal returns false when the sizes differ. Both sides are sorted, so
  // comparing keys and deep values entry by entry decides equality.
  return std::equal(
      a.entries_.begin(), a.entries_.end(), b.entries_.begin(),
      b.entries_.end(),
      [](const Value::Dict::Entry& x, const Value::Dict::Entry& y) {
        return x.first == y.first && *x.second == *y.second;
      });
}

// --- Value::List ---

Value::List::List() = default;

Value::List::List(List&& other) noexcept : storage_(std::move(other.storage_)) {
  other.storage_.clear();
}

Value::List& Value::List::operator=(List&& other) noexcept {
  if (this != &other) {
    // Clears before taking the other's storage. The self-check keeps a self-move intact, and the
    // source is left empty.
    clear();
    storage_ = std::move(other.storage_);
    other.storage_.clear();
  }
  return *this;
}

Value::List::~List() { clear(); }

Value::List Value::List::Clone() const {
  List copy;
  copy.storage_.reserve(storage_.size());
  for (const Value& value : storage_) copy.storage_.push_back(value.Clone());
  return copy;
}

// Pops one element at a time, so elements are destroyed from last to first; the destructor uses
// this too.
void Value::List::clear() {
  while (!storage_.empty()) storage_.pop_back();
}

Value& Value::List::operator[](size_t index) {
  // An out-of-range index stops the process instead of reading past the end.
  CHECK_LT(index, storage_.size());
  return storage_[index];
}

const Value& Value::List::operator[](size_t index) const {
  CHECK_LT(index, storage_.size());
  return storage_[index];
}

Value& Value::List::back() {
  // Calling back() on an empty list stops the process.
  CHECK(!storage_.empty());
  return storage_.back();
}

const Value& Value::List::back() const {
  CHECK(!storage_.empty());
  return storage_.back();
}

void Value::List::Append(Value&& value) {
  // The other overloads construct the Value in place from their argument.
  storage_.push_back(std::move(value));
}
void Value::List::Append(bool value) { storage_.emplace_back(value); }
void Value::List::Append(int value) { storage_.emplace_back(value); }
void Value::List::Append(double value) { storage_.emplace_back(value); }
void Value::List::Append(std::string_view value) {
  storage_.emplace_back(value);
}
void Value::List::Append(std::string&& value) {
  storage_.emplace_back(std::move(value));
}
void Value::List::Append(const char* value) { storage_.emplace_back(value); }
void Value::List::Append(std::u16string_view value) {
  storage_.emplace_back(value);
}
void Value::List::Append(const char16_t* value) {
  storage_.emplace_back(value);
}
void Value::List::Append(Dict&& value) {
  storage_.emplace_back(std::move(value));
}
void Value::List::Append(List&& value) {
  storage_.emplace_back(std::move(value));
}

bool operator==(const Value::List& a, const Value::List& b) {
  // Compares element by element with Value equality, so both order and kinds matter.
  return a.storage_ == b.storage_;
}

// --- Value ---

Value::Value() = default;

// Each kind gets its zero payload: false, 0, 0.0, or an empty string, blob, Dict or List; NONE
// keeps the default.
Value::Value(Type type) {
  switch (type) {
    case Type::NONE:
      break;
    case Type::BOOLEAN:
      data_.emplace<bool>(false);
      break;
    case Type::INTEGER:
      data_.emplace<int>(0);
      break;
    case Type::DOUBLE:
      data_.emplace<double>(0.0);
      break;
    case Type::STRING:
      data_.emplace<std::string>();
      break;
    case Type::BINARY:
      data_.emplace<BlobStorage>();
      break;
    case Type::DICT:
      data_.emplace<Dict>();
      break;
    case Type::LIST:
      data_.emplace<List>();
      break;
  }
}

Value::Value(bool value) : data_(std::in_place_type<bool>, value) {}
Value::Value(int value) : data_(std::in_place_type<int>, value) {}
Value::Value(double value) : data_(std::in_place_type<double>, value) {
  // NaN and infinities are reported and stored as 0.0, so a Value built here never holds a
  // non-finite double.
  if (!std::isfinite(value)) {
    DUMP_WILL_BE_NOTREACHED()
        << "Non-finite (i.e. NaN or positive/negative infinity) "
           "values cannot be represented in JSON";
    data_.emplace<double>(0.0);
  }
}
Value::Value(std::string_view value)
    : data_(std::in_place_type<std::string>, value) {}
Value::Value(std::string&& value)
    : data_(std::in_place_type<std::string>, std::move(value)) {}
Value::Value(const char* value)
    : data_(std::in_place_type<std::string>, CheckedView(value)) {}
// UTF-16 text is stored converted to UTF-8, so every string kind shares one std::string payload.
Value::Value(std::u16string_view value)
    : data_(std::in_place_type<std::string>, WideToUTF8(value)) {}
// Delegates to the UTF-16 view constructor after the null check.
Value::Value(const char16_t* value) : Value(CheckedView(value)) {}
Value::Value(BlobStorage&& value)
    : data_(std::in_place_type<BlobStorage>, std::move(value)) {}
Value::Value(Dict&& value)
    : data_(std::in_place_type<Dict>, std::move(value)) {}
Value::Value(List&& value)
    : data_(std::in_place_type<List>, std::move(value)) {}

Value::Value(Value&& other) noexcept : data_(std::move(other.data_)) {
  // Moved-from strings and vectors are empty in practice but not by
  // promise; make it so, keeping the kind.
  if (auto* s = std::get_if<std::string>(&other.data_)) s->clear();
  if (auto* b = std::get_if<BlobStorage>(&other.data_)) b->clear();
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // |other| may live inside this value's payload: take it out before the
    // payload is replaced.
    Value taken(std::move(other));
    data_ = std::move(taken.data_);
  }
  return *this;
}

Value::~Value() = default;

// static
std::unique_ptr<Value> Value::ToUniquePtrValue(Value value) {
  return std::make_unique<Value>(std::move(value));
}

Value Value::Clone() const {
  // Scalars are copied, strings and blobs are copied, and Dicts and Lists are cloned deeply, so
  // the copy shares nothing with this value.
  switch (type()) {
    case Type::NONE:
      return Value();
    case Type::BOOLEAN:
      return Value(std::get<bool>(data_));
    case Type::INTEGER:
      return Value(std::get<int>(data_));
    case Type::DOUBLE:
      return Value(std::get<double>(data_));
    case Type::STRING:
      return Value(std::string_view(std::get<std::string>(data_)));
    case Type::BINARY:
      return Value(BlobStorage(std::get<BlobStorage>(data_)));
    case Type::DICT:
      return Value(std::get<Dict>(data_).Clone());
    case Type::LIST:
      return Value(std::get<List>(data_).Clone());
  }
  // Reached only for a Type value outside the listed cases.
  NOTREACHED();
  return Value();
}

std::optional<bool> Value::GetIfBool() const {
  // There is no conversion between kinds: an int payload gives nullopt here, and a double gives
  // nullopt from GetIfInt.
  const bool* value = std::get_if<bool>(&data_);
  return value ? std::optional<bool>(*value) : std::nullopt;
}

std::optional<int> Value::GetIfInt() const {
  const int* value = std::get_if<int>(&data_);
  return value ? std::optional<int>(*value) : std::nullopt;
}

std::optional<double> Value::GetIfDouble() const {
  const double* value = std::get_if<double>(&data_);
  return value ? std::optional<double>(*value) : std::nullopt;
}

const std::string* Value::GetIfString() const {
  return std::get_if<std::string>(&data_);
}
std::string* Value::GetIfString() { return std::get_if<std::string>(&data_); }
const Value::BlobStorage* Value::GetIfBlob() const {
  return std::get_if<BlobStorage>(&data_);
}
const Value::Dict* Value::GetIfDict() const {
  return std::get_if<Dict>(&data_);
}
Value::Dict* Value::GetIfDict() { return std::get_if<Dict>(&data_); }
const Value::List* Value::GetIfList() const {
  return std::get_if<List>(&data_);
}
Value::List* Value::GetIfList() { return std::get_if<List>(&data_); }

bool Value::GetBool() const {
  // The Get accessors stop the process on the wrong kind; use the GetIf accessors to test the kind
  // first.
  CHECK(is_bool());
  return std::get<bool>(data_);
}
int Value::GetInt() const {
  CHECK(is_int());
  return std::get<int>(data_);
}
double Value::GetDouble() const {
  CHECK(is_double());
  return std::get<double>(data_);
}
const std::string& Value::GetString() const {
  CHECK(is_string());
  return std::get<std::string>(data_);
}
std::string& Value::GetString() {
  CHECK(is_string());
  return std::get<std::string>(data_);
}
const Value::BlobStorage& Value::GetBlob() const {
  CHECK(is_blob());
  return std::get<BlobStorage>(data_);
}
const Value::Dict& Value::GetDict() const {
  CHECK(is_dict());
  return std::get<Dict>(data_);
}
Value::Dict& Value::GetDict() {
  CHECK(is_dict());
  return std::get<Dict>(data_);
}
const Value::List& Value::GetList() const {
  CHECK(is_list());
  return std::get<List>(data_);
}
Value::List& Value::GetList() {
  CHECK(is_list());
  return std::get<List>(data_);
}

// Callable only on an rvalue. The Dict move constructor leaves this value holding an empty Dict,
// still of kind DICT.
Value::Dict Value::TakeDict() && { return std::move(GetDict()); }

Value::List Value::TakeList() && { return std::move(GetList()); }

// Variant equality compares kinds first, so Value(1) and Value(1.0) are unequal; containers
// compare deeply.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

// --- ValueView ---

ValueView::ValueView(const Value& value) : type_(value.type()) {
  // Scalars are copied into the view. The blob, Dict and List members point into value's payload,
  // so those views rely on value staying alive and unchanged.
  switch (type_) {
    case Value::Type::NONE:
      break;
    case Value::Type::BOOLEAN:
      bool_ = value.GetBool();
      break;
    case Value::Type::INTEGER:
      int_ = value.GetInt();
      break;
    case Value::Type::DOUBLE:
      double_ = value.GetDouble();
      break;
    case Value::Type::STRING:
      string_ = value.GetString();
      break;
    case Value::Type::BINARY:
      blob_ = &value.GetBlob();
      break;
    case Value::Type::DICT:
      dict_ = &value.GetDict();
      break;
    case Value::Type::LIST:
      list_ = &value.GetList();
      break;
  }
}

}  // namespace base
