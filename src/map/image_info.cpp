/*
 * Flattens qemu-img's JSON for a backing chain into one list of files: the file of each layer,
 * followed by the extents that layer names. Layer 0 and its extents are marked as written, the
 * layers below it are not.
 */
#include "image_info.h"

namespace {

// A relative name in a layer is relative to the folder of the layer's file.
std::string resolved(const std::string& name, const std::string& layer_file) {
  // An empty name stays empty, so the caller can skip it. In a layer "/vm/a.vmdk", "b.vmdk"
  // becomes "/vm/b.vmdk".
  if (name.empty() || name[0] == '/') return name;
  const std::size_t slash = layer_file.rfind('/');
  return (slash == std::string::npos ? std::string(".") : layer_file.substr(0, slash)) + "/" + name;
}

}  // namespace

bool parse_image_info(const std::string& text, const std::string& image_path, ImageInfo& info) {
  info = ImageInfo{};
  const Json chain = parse_json(text);
  if (!chain.is_array() || chain.empty() || !chain[0].is_object()) return false;
  info.format = json_string(chain[0], "format");
  for (std::size_t layer = 0; layer < chain.size(); ++layer) {
    const Json& entry = chain[layer];
    if (!entry.is_object()) return false;
    std::string layer_file = json_string(entry, "filename");
    // The caller's absolute path replaces the printed name, so relative extents of the image
    // resolve to absolute paths too.
    if (layer == 0) layer_file = image_path;
    info.files.push_back({layer_file, layer == 0, {}});
    const auto specific = entry.find("format-specific");
    if (specific == entry.end() || !specific->is_object()) continue;
    const auto data = specific->find("data");
    if (data == specific->end() || !data->is_object()) continue;
    if (layer == 0) info.create_type = json_string(*data, "create-type");
    const auto extents = data->find("extents");
    if (extents == data->end() || !extents->is_array()) continue;
    for (const Json& extent : *extents) {
      const std::string name = resolved(json_string(extent, "filename"), layer_file);
      // An extent can be the layer's own file, which is listed already.
      if (name.empty() || name == layer_file) continue;
      info.files.push_back({name, layer == 0, layer_file});
    }
  }
  return !info.format.empty();
}
