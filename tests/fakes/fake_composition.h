#pragma once
// The composition model behind FakeResolume: Resolume-shaped JSON objects with ids
// on every parameter, and the changes the REST API makes to them. No networking.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"

namespace cuebolt::fakes::detail {

// A parameter value that changed; the server tells subscribed sessions.
struct Update {
  int64_t id = 0;
  std::string path;  // the parameter's address, "/composition/layers/1/clips/2/connect"
  Json value;
  int layer = 0, clip = 0;  // 0 outside cells
  std::string key;          // "connect" or "name" for those parameters of a cell, else ""
};

class Composition {
 public:
  explicit Composition(const Json& fixture);

  Json message() const;  // the websocket's composition message
  const Json& product() const { return product_; }
  int layerCount() const;
  Json layer(int i) const;  // null when there is no layer i
  // The clip shown in a cell, null when there is no such cell.
  const Json* cell(int l, int c) const;
  Json* cellMut(int l, int c);

  // A full clip object made from a fixture description; fresh ids.
  Json makeClip(const Json& desc);
  Json emptyClip();

  // Puts a clip into a cell; updates for the cell's connected and name parameters.
  std::vector<Update> replaceCell(int l, int c, Json clip);
  std::vector<Update> setById(int64_t id, const Json& value, bool& found);
  std::vector<Update> setByPath(int l, int c, const std::string& path, const Json& value);
  // A nested write of a clip: parameter objects take "value", effects lists merge by index.
  std::vector<Update> putClip(int l, int c, const Json& body);
  std::vector<Update> select(int l, int c);
  bool addEffect(int l, int c, const std::string& group, const std::string& name);

  // The current value, address and cell of a parameter.
  struct Param {
    Json value;
    std::string path;
    int layer = 0, clip = 0;
    std::string key;
  };
  std::optional<Param> param(int64_t id) const;
  int64_t paramID(int l, int c, const std::string& path) const;
  // The cell's connected or name parameter ("connect" / "connected" / "name").
  std::optional<Param> cellParam(int l, int c, const std::string& which, int64_t* id) const;

  std::set<std::string> ignored;  // parameter keys whose writes are not applied

 private:
  int64_t newId() { return nextId_++; }
  Json p(const char* vtype, Json value);
  void reindexCell(int l, int c);
  void indexTree(const Json& node, const std::string& ptr, int l, int c, std::vector<int64_t>* ids);
  std::string paramPath(int l, int c, const std::string& rel) const;
  void mergeInto(Json& target, const Json& patch, const std::string& ptr, int l, int c,
                 std::vector<Update>& out);
  Json makeEffect(const Json& desc, const std::string& group);

  int64_t nextId_ = 1700000000001;
  uint64_t thumbTick_ = 1;
  Json doc_;  // {"name", "layers", "columns", "decks"}
  Json product_;
  Json templates_;
  struct Loc {
    std::string ptr;  // JSON pointer into doc_
    int layer = 0, clip = 0;
  };
  std::unordered_map<int64_t, Loc> index_;
  std::map<std::pair<int, int>, std::vector<int64_t>> cellIds_;
};

}  // namespace cuebolt::fakes::detail
