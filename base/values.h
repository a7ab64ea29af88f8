// The program's JSON-like data tree. A Value holds one of eight kinds; lists
// and dictionaries own the values inside them. Values are moved, not shared;
// Clone makes a deep copy where one is truly needed.
#ifndef BASE_VALUES_H_
#define BASE_VALUES_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace base {

class Value {
 public:
  // The tag values are part of the tree's description; keep them stable.
  enum class Type : uint8_t {
    NONE = 0,
    BOOLEAN = 1,
    INTEGER = 2,
    DOUBLE = 3,
    STRING = 4,
    BINARY = 5,
    DICT = 6,
    LIST = 7,
  };

  using BlobStorage = std::vector<uint8_t>;

  class List;

  // A map from UTF-8 keys to owned values, kept sorted by key (byte-wise,
  // unsigned, shorter first on a common prefix) so that iteration and
  // serialisation list keys in a stable order.
  class Dict {
   public:
    using Entry = std::pair<std::string, std::unique_ptr<Value>>;

    template <typename EntryIterator, typename ValueType>
    class IteratorBase {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = std::pair<const std::string&, ValueType&>;
      using difference_type = std::ptrdiff_t;
      using reference = value_type;

      IteratorBase() = default;
      explicit IteratorBase(EntryIterator it) : it_(it) {}
      reference operator*() const { return {it_->first, *it_->second}; }
      IteratorBase& operator++() {
        ++it_;
        return *this;
      }
      IteratorBase operator++(int) {
        IteratorBase old = *this;
        ++it_;
        return old;
      }
      bool operator==(const IteratorBase& other) const {
        return it_ == other.it_;
      }

     private:
      EntryIterator it_{};
    };
    using iterator = IteratorBase<std::vector<Entry>::iterator, Value>;
    using const_iterator =
        IteratorBase<std::vector<Entry>::const_iterator, const Value>;

    Dict();
    Dict(Dict&& other) noexcept;
    // Clears this dictionary's entries first, then takes the other's.
    Dict& operator=(Dict&& other) noexcept;
    Dict(const Dict&) = delete;
    Dict& operator=(const Dict&) = delete;
    ~Dict();

    Dict Clone() const;

    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    void clear();

    iterator begin() { return iterator(entries_.begin()); }
    iterator end() { return iterator(entries_.end()); }
    const_iterator begin() const { return const_iterator(entries_.begin()); }
    const_iterator end() const { return const_iterator(entries_.end()); }

    // The value stored under |key|, or null.
    Value* Find(std::string_view key);
    const Value* Find(std::string_view key) const;
    // The payload when |key| exists and holds that kind, else null or
    // nothing.
    std::optional<bool> FindBool(std::string_view key) const;
    std::optional<int> FindInt(std::string_view key) const;
    std::optional<double> FindDouble(std::string_view key) const;
    const std::string* FindString(std::string_view key) const;
    std::string* FindString(std::string_view key);
    const Dict* FindDict(std::string_view key) const;
    Dict* FindDict(std::string_view key);
    const List* FindList(std::string_view key) const;
    List* FindList(std::string_view key);

    // Stores |value| under |key|, replacing (and destroying) any value there,
    // and returns the stored value.
    Value* Set(std::string_view key, Value&& value);
    Value* Set(std::string_view key, bool value);
    Value* Set(std::string_view key, int value);
    Value* Set(std::string_view key, double value);
    Value* Set(std::string_view key, std::string_view value);
    Value* Set(std::string_view key, std::string&& value);
    // |value| must not be null.
    Value* Set(std::string_view key, const char* value);
    // Wide text is stored as UTF-8.
    Value* Set(std::string_view key, std::u16string_view value);
    Value* Set(std::string_view key, const char16_t* value);
    Value* Set(std::string_view key, Dict&& value);
    Value* Set(std::string_view key, List&& value);
    // A wide key is stored as UTF-8.
    template <typename T>
    Value* Set(std::u16string_view key, T&& value) {
      return Set(std::string_view(KeyFromWide(key)), std::forward<T>(value));
    }

    // Removes |key|; returns whether it was there.
    bool Remove(std::string_view key);

    // Paths name nested dictionaries: "a.b.c" is key c of dictionary b of
    // dictionary a. One trailing '.' is ignored. Lookups give null when a
    // step is missing or a step before the last is not a dictionary.
    Value* FindByDottedPath(std::string_view path);
    const Value* FindByDottedPath(std::string_view path) const;
    std::optional<bool> FindBoolByDottedPath(std::string_view path) const;
    // Creates missing dictionaries on the way. Fails (null) when a step
    // before the last exists but is not a dictionary; dictionaries created
    // before that point stay.
    Value* SetByDottedPath(std::string_view path, Value&& value);
    Value* SetByDottedPath(std::string_view path, bool value);
    Value* SetByDottedPath(std::string_view path, int value);
    Value* SetByDottedPath(std::string_view path, double value);
    Value* SetByDottedPath(std::string_view path, std::string_view value);
    Value* SetByDottedPath(std::string_view path, std::string&& value);
    Value* SetByDottedPath(std::string_view path, const char* value);

    friend bool operator==(const Dict& a, const Dict& b);

   private:
    static std::string KeyFromWide(std::u16string_view key);
    // Index of the first entry not below |key|.
    size_t LowerBound(std::string_view key) const;
    const Entry* FindEntry(std::string_view key) const;

    std::vector<Entry> entries_;
  };

  // Values in insertion order, held directly.
  class List {
   public:
    using iterator = std::vector<Value>::iterator;
    using const_iterator = std::vector<Value>::const_iterator;

    List();
    List(List&& other) noexcept;
    List& operator=(List&& other) noexcept;
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    // Destroys the elements last first.
    ~List();

    List Clone() const;

    bool empty() const { return storage_.empty(); }
    size_t size() const { return storage_.size(); }
    void clear();

    iterator begin() { return storage_.begin(); }
    iterator end() { return storage_.end(); }
    const_iterator begin() const { return storage_.begin(); }
    const_iterator end() const { return storage_.end(); }

    Value& operator[](size_t index);
    const Value& operator[](size_t index) const;
    // The last element; the list must not be empty.
    Value& back();
    const Value& back() const;

    void Append(Value&& value);
    void Append(bool value);
    void Append(int value);
    void Append(double value);
    void Append(std::string_view value);
    void Append(std::string&& value);
    void Append(const char* value);
    void Append(std::u16string_view value);
    void Append(const char16_t* value);
    void Append(Dict&& value);
    void Append(List&& value);

    friend bool operator==(const List& a, const List& b);

   private:
    std::vector<Value> storage_;
  };

  Value();
  explicit Value(Type type);
  explicit Value(bool value);
  explicit Value(int value);
  // Non-finite doubles cannot be written as JSON: they are reported and
  // stored as 0.0.
  explicit Value(double value);
  explicit Value(std::string_view value);
  explicit Value(std::string&& value);
  // |value| must not be null.
  explicit Value(const char* value);
  // Wide text is stored as UTF-8.
  explicit Value(std::u16string_view value);
  explicit Value(const char16_t* value);
  explicit Value(BlobStorage&& value);
  explicit Value(Dict&& value);
  explicit Value(List&& value);
  // Pointers other than the text ones must not turn into booleans.
  explicit Value(const void*) = delete;

  // The moved-from value keeps its kind with an empty payload.
  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  static std::unique_ptr<Value> ToUniquePtrValue(Value value);

  Value Clone() const;

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_none() const { return type() == Type::NONE; }
  bool is_bool() const { return type() == Type::BOOLEAN; }
  bool is_int() const { return type() == Type::INTEGER; }
  bool is_double() const { return type() == Type::DOUBLE; }
  bool is_string() const { return type() == Type::STRING; }
  bool is_blob() const { return type() == Type::BINARY; }
  bool is_dict() const { return type() == Type::DICT; }
  bool is_list() const { return type() == Type::LIST; }

  // The payload when the value is of that kind, else nothing or null.
  std::optional<bool> GetIfBool() const;
  std::optional<int> GetIfInt() const;
  std::optional<double> GetIfDouble() const;
  const std::string* GetIfString() const;
  std::string* GetIfString();
  const BlobStorage* GetIfBlob() const;
  const Dict* GetIfDict() const;
  Dict* GetIfDict();
  const List* GetIfList() const;
  List* GetIfList();

  // The payload; any other kind ends the process.
  bool GetBool() const;
  int GetInt() const;
  double GetDouble() const;
  const std::string& GetString() const;
  std::string& GetString();
  const BlobStorage& GetBlob() const;
  const Dict& GetDict() const;
  Dict& GetDict();
  const List& GetList() const;
  List& GetList();
  // Moves the dictionary out; the value must be a dictionary.
  Dict TakeDict() &&;
  List TakeList() &&;

  friend bool operator==(const Value& a, const Value& b);

 private:
  // The alternative's index is the type tag.
  std::variant<std::monostate, bool, int, double, std::string, BlobStorage,
               Dict, List>
      data_;
};

// A non-owning view of a value of any kind, for code that serialises values
// it does not own.
class ValueView {
 public:
  ValueView(const Value& value);  // NOLINT: views convert implicitly.
  ValueView(bool value) : type_(Value::Type::BOOLEAN), bool_(value) {}
  ValueView(int value) : type_(Value::Type::INTEGER), int_(value) {}
  ValueView(double value) : type_(Value::Type::DOUBLE), double_(value) {}
  ValueView(std::string_view value)
      : type_(Value::Type::STRING), string_(value) {}
  ValueView(const char* value) : ValueView(std::string_view(value)) {}
  ValueView(const Value::BlobStorage& value)
      : type_(Value::Type::BINARY), blob_(&value) {}
  ValueView(const Value::Dict& value)
      : type_(Value::Type::DICT), dict_(&value) {}
  ValueView(const Value::List& value)
      : type_(Value::Type::LIST), list_(&value) {}

  Value::Type type() const { return type_; }
  bool GetBool() const { return bool_; }
  int GetInt() const { return int_; }
  double GetDouble() const { return double_; }
  std::string_view GetString() const { return string_; }
  const Value::BlobStorage& GetBlob() const { return *blob_; }
  const Value::Dict& GetDict() const { return *dict_; }
  const Value::List& GetList() const { return *list_; }

 private:
  Value::Type type_ = Value::Type::NONE;
  union {
    bool bool_ = false;
    int int_;
    double double_;
    const Value::BlobStorage* blob_;
    const Value::Dict* dict_;
    const Value::List* list_;
  };
  std::string_view string_;
};

}  // namespace base

#endif  // BASE_VALUES_H_
