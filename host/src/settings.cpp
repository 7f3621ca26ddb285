#include "host/settings.hpp"

#include "host/errors.hpp"

namespace host {

Value get(const Value& map, std::string_view key, const Value& fallback) {
  if (!map.is_map())
    throw AttributeError("'" + std::string(map.kind_name()) + "' object has no attribute 'get'" +
                         " (looking up '" + std::string(key) + "')");
  const Value* v = map.as_map().find(key);
  return v == nullptr || v->is_absent() ? fallback : *v;
}

namespace {

const Value* configuration_of(const Value& holder) {
  if (!holder.is_map()) return nullptr;
  const Value* config = holder.as_map().find("configuration");
  if (config == nullptr || !config->is_map()) return nullptr;
  return config;
}

const Value* child(const Value* map, std::string_view key) {
  if (map == nullptr || !map->is_map()) return nullptr;
  const Value* v = map->as_map().find(key);
  return v == nullptr || v->is_absent() ? nullptr : v;
}

}  // namespace

Value get_metric_parameter(std::string_view name, const Value& holder,
                           const Value& default_value) {
  const Value* v = child(configuration_of(holder), name);
  return v == nullptr ? default_value : *v;
}

Value get_metric_parameter(std::string_view name, const Value& holder, const Value& groups,
                           std::string_view metric_name, const Value& fallback) {
  const Value* config = configuration_of(holder);
  if (config == nullptr) return fallback;
  auto lookup = [&](const Value& group) -> const Value* {
    if (!group.is_text()) return nullptr;
    return child(child(child(config, group.as_text()), metric_name), name);
  };
  if (groups.is_list()) {
    for (const Value& g : groups.as_list())
      if (const Value* v = lookup(g)) return *v;
  } else if (const Value* v = lookup(groups)) {
    return *v;
  }
  return fallback;
}

}  // namespace host
