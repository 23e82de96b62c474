// Xfce's shortcuts through xfconf's D-Bus interface; GNOME's through GSettings.
#include "platform/desktop_shortcuts.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gio.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace platform::desktop_shortcuts {

namespace {

template <typename T>
using GPtr = std::unique_ptr<T, decltype(&g_object_unref)>;

struct VariantFree {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantFree>;

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// ---- Xfce ----

constexpr const char* xfconf_channel = "xfce4-keyboard-shortcuts";
constexpr const char* xfce_default = "/commands/default/";
constexpr const char* xfce_custom = "/commands/custom/";
constexpr int bus_timeout_ms = 3000;

class Xfconf {
 public:
  explicit Xfconf(GDBusConnection* bus) : bus_(bus) {}

  fw::Result<VariantPtr> call(const char* method, GVariant* args, const GVariantType* reply) {
    GError* error = nullptr;
    GVariant* out = g_dbus_connection_call_sync(bus_, "org.xfce.Xfconf", "/org/xfce/Xfconf", "org.xfce.Xfconf", method,
                                                args, reply, G_DBUS_CALL_FLAGS_NONE, bus_timeout_ms, nullptr, &error);
    if (!out) return fw::fail(std::string(method) + ": " + error_text(error));
    return VariantPtr(out);
  }

  // Full property paths under `base` and their values; none when the base does not exist.
  fw::Result<std::map<std::string, VariantPtr>> all(const std::string& base) {
    auto reply = call("GetAllProperties", g_variant_new("(ss)", xfconf_channel, base.c_str()), G_VARIANT_TYPE("(a{sv})"));
    std::map<std::string, VariantPtr> out;
    if (!reply) {
      // xfconf answers a base that does not exist with an error of its own.
      if (reply.error().find("does not exist") != std::string::npos) return out;
      return fw::fail(reply.error());
    }
    GVariantIter* iter = nullptr;
    g_variant_get(reply->get(), "(a{sv})", &iter);
    const gchar* name = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(iter, "{&sv}", &name, &value)) out.emplace(name, VariantPtr(value));
    g_variant_iter_free(iter);
    return out;
  }

  fw::Result<void> set(const std::string& property, GVariant* value) {
    auto done = call("SetProperty", g_variant_new("(ssv)", xfconf_channel, property.c_str(), value), nullptr);
    if (!done) return fw::fail(done.error());
    return {};
  }

  fw::Result<void> reset(const std::string& property) {
    auto done = call("ResetProperty", g_variant_new("(ssb)", xfconf_channel, property.c_str(), TRUE), nullptr);
    if (!done) return fw::fail(done.error());
    return {};
  }

 private:
  GDBusConnection* bus_;
};

// Xfce's shortcuts daemon reads /commands/custom once it holds "override"; until then it fills
// it from /commands/default at its start. The copy is made here as the daemon makes it, so that
// what is taken out of it is not put back.
fw::Result<std::vector<std::string>> release_xfce(GDBusConnection* bus) {
  Xfconf xfconf(bus);
  const std::string override_property = std::string(xfce_custom) + "override";
  auto custom = xfconf.all("/commands/custom");
  if (!custom) return fw::fail(custom.error());
  auto held = custom->find(override_property);
  const bool overridden = held != custom->end() && g_variant_is_of_type(held->second.get(), G_VARIANT_TYPE_BOOLEAN) &&
                          g_variant_get_boolean(held->second.get());
  if (!overridden) {
    auto defaults = xfconf.all("/commands/default");
    if (!defaults) return fw::fail(defaults.error());
    for (const auto& [property, value] : *defaults) {
      const std::string copy = xfce_custom + property.substr(std::string(xfce_default).size());
      if (auto set = xfconf.set(copy, value.get()); !set) return fw::fail(set.error());
    }
    if (auto set = xfconf.set(override_property, g_variant_new_boolean(TRUE)); !set) return fw::fail(set.error());
    custom = xfconf.all("/commands/custom");
    if (!custom) return fw::fail(custom.error());
  }
  std::vector<std::string> released;
  for (const auto& [property, value] : *custom) {
    // "/commands/custom/<Shift>Print", or a setting under it ("/commands/custom/Print/startup-notify").
    std::string binding = property.substr(std::string(xfce_custom).size());
    if (binding.find('/') != std::string::npos || !is_print_binding(binding)) continue;
    if (auto reset = xfconf.reset(property); !reset) return fw::fail(reset.error());
    released.push_back(binding);
  }
  return released;
}

// ---- GNOME ----

struct GnomeKey {
  const char* schema;
  const char* key;
};
// The shell's screenshot keys, and the settings daemon's of the releases before them.
constexpr GnomeKey gnome_keys[] = {
    {"org.gnome.shell.keybindings", "show-screenshot-ui"},
    {"org.gnome.shell.keybindings", "screenshot"},
    {"org.gnome.settings-daemon.plugins.media-keys", "screenshot"},
    {"org.gnome.settings-daemon.plugins.media-keys", "screenshot-static"},
    {"org.gnome.settings-daemon.plugins.media-keys", "screenshot-clip"},
    {"org.gnome.settings-daemon.plugins.media-keys", "screenshot-clip-static"},
    {"org.gnome.settings-daemon.plugins.media-keys", "area-screenshot"},
    {"org.gnome.settings-daemon.plugins.media-keys", "area-screenshot-static"},
    {"org.gnome.settings-daemon.plugins.media-keys", "area-screenshot-clip"},
    {"org.gnome.settings-daemon.plugins.media-keys", "area-screenshot-clip-static"},
};

std::vector<std::string> release_gnome() {
  std::vector<std::string> released;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return released;
  for (const auto& [schema_id, key] : gnome_keys) {
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, schema_id, TRUE);
    if (!schema) continue;
    const bool has = g_settings_schema_has_key(schema, key);
    g_settings_schema_unref(schema);
    if (!has) continue;
    GPtr<GSettings> settings(g_settings_new(schema_id), g_object_unref);
    VariantPtr value(g_settings_get_value(settings.get(), key));
    if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING_ARRAY)) {
      gchar** bindings = g_settings_get_strv(settings.get(), key);
      std::vector<const gchar*> kept;
      bool changed = false;
      for (gchar** b = bindings; *b; ++b) {
        if (is_print_binding(*b)) {
          released.push_back(*b);
          changed = true;
        } else {
          kept.push_back(*b);
        }
      }
      kept.push_back(nullptr);
      if (changed) g_settings_set_strv(settings.get(), key, kept.data());
      g_strfreev(bindings);
    } else if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) {
      const gchar* binding = g_variant_get_string(value.get(), nullptr);
      if (is_print_binding(binding)) {
        released.push_back(binding);
        g_settings_set_string(settings.get(), key, "");
      }
    }
  }
  g_settings_sync();
  return released;
}

// ---- GNOME's custom shortcuts ----

constexpr const char* media_keys = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* custom_schema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* custom_base = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";
// The last part of the paths of kelvo's own bindings.
constexpr std::string_view own_prefix = "kelvo-";

// The settings whose keys hold GNOME's bindings, where a key kelvo asks for may already be taken.
constexpr const char* binding_schemas[] = {
    "org.gnome.shell.keybindings", "org.gnome.desktop.wm.keybindings", "org.gnome.mutter.keybindings",
    "org.gnome.mutter.wayland.keybindings", media_keys};

bool has_schema(const char* id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr;
  if (schema) g_settings_schema_unref(schema);
  return schema != nullptr;
}

std::vector<std::string> strings_of(GSettings* settings, const char* key) {
  VariantPtr value(g_settings_get_value(settings, key));
  std::vector<std::string> out;
  if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) {
    out.emplace_back(g_variant_get_string(value.get(), nullptr));
  } else if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING_ARRAY)) {
    gsize n = 0;
    const gchar** strings = g_variant_get_strv(value.get(), &n);
    out.assign(strings, strings + n);
    g_free(strings);
  }
  return out;
}

bool is_own(std::string_view path) {
  if (path.size() < 2 || path.back() != '/') return false;
  path.remove_suffix(1);
  return path.substr(path.rfind('/') + 1).substr(0, own_prefix.size()) == own_prefix;
}

GPtr<GSettings> custom_binding(const std::string& path) {
  return GPtr<GSettings>(g_settings_new_with_path(custom_schema, path.c_str()), g_object_unref);
}

// The name of another of GNOME's bindings that holds the keys, if one does.
std::optional<std::string> holder_of(const fw::Accelerator& wanted, const std::vector<std::string>& listed) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  for (const char* id : binding_schemas) {
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr;
    if (!schema) continue;
    gchar** names = g_settings_schema_list_keys(schema);
    g_settings_schema_unref(schema);
    GPtr<GSettings> settings(g_settings_new(id), g_object_unref);
    std::optional<std::string> found;
    for (gchar** name = names; *name && !found; ++name)
      for (const auto& text : strings_of(settings.get(), *name))
        if (binding_accelerator(text) == wanted) found = std::string(id) + " " + *name;
    g_strfreev(names);
    if (found) return found;
  }
  for (const auto& path : listed) {
    if (is_own(path) || path.empty() || path.back() != '/') continue;
    auto settings = custom_binding(path);
    gchar* binding = g_settings_get_string(settings.get(), "binding");
    const bool same = binding_accelerator(binding) == wanted;
    g_free(binding);
    if (same) return path;
  }
  return std::nullopt;
}

std::vector<std::string> listed_bindings(GSettings* media) {
  gchar** paths = g_settings_get_strv(media, "custom-keybindings");
  std::vector<std::string> out(paths, paths + g_strv_length(paths));
  g_strfreev(paths);
  return out;
}

void set_listed(GSettings* media, const std::vector<std::string>& paths) {
  std::vector<const gchar*> list;
  for (const auto& p : paths) list.push_back(p.c_str());
  list.push_back(nullptr);
  g_settings_set_strv(media, "custom-keybindings", list.data());
}

}  // namespace

bool desktop_named(std::string_view wanted) {
  const char* current = std::getenv("XDG_CURRENT_DESKTOP");
  if (!current) return false;
  std::string_view list(current);
  while (!list.empty()) {
    auto colon = list.find(':');
    if (lower(list.substr(0, colon)) == lower(wanted)) return true;
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return false;
}

namespace {

// The modifiers' names in the order given, then the key's keysym name.
std::string spelled(const fw::Accelerator& accelerator, std::initializer_list<std::pair<std::uint32_t, const char*>> names) {
  std::string out;
  for (const auto& [bit, name] : names)
    if (accelerator.modifiers & bit) out += name;
  const gchar* key = gdk_keyval_name(gdk_keyval_to_lower(accelerator.keysym));
  return key ? out + key : std::string();
}

}  // namespace

std::string gnome_accelerator(const fw::Accelerator& accelerator) {
  // In the order and the spelling of GTK's own accelerator names.
  return spelled(accelerator, {{fw::Accelerator::ctrl, "<Primary>"},
                               {fw::Accelerator::shift, "<Shift>"},
                               {fw::Accelerator::alt, "<Alt>"},
                               {fw::Accelerator::super, "<Super>"}});
}

std::string portal_trigger(const fw::Accelerator& accelerator) {
  return spelled(accelerator, {{fw::Accelerator::ctrl, "CTRL+"},
                               {fw::Accelerator::alt, "ALT+"},
                               {fw::Accelerator::shift, "SHIFT+"},
                               {fw::Accelerator::super, "LOGO+"}});
}

std::int32_t qt_key(const fw::Accelerator& accelerator) {
  // Qt's key codes: printable keys by their upper-case Latin-1 code, the rest from 0x01000000 on;
  // keys of the numeric pad carry the keypad bit.
  constexpr std::int32_t keypad = 0x20000000;
  const std::uint32_t k = accelerator.keysym;
  std::int32_t key = 0;
  if (k >= 0x20 && k <= 0x7e) key = std::toupper(static_cast<int>(k));
  else if (k >= GDK_KEY_F1 && k <= GDK_KEY_F24) key = 0x01000030 + std::int32_t(k - GDK_KEY_F1);
  else if (k >= GDK_KEY_KP_0 && k <= GDK_KEY_KP_9) key = keypad | std::int32_t('0' + (k - GDK_KEY_KP_0));
  else {
    static const std::map<std::uint32_t, std::int32_t> named = {
        {GDK_KEY_Escape, 0x01000000},    {GDK_KEY_Tab, 0x01000001},       {GDK_KEY_BackSpace, 0x01000003},
        {GDK_KEY_Return, 0x01000004},    {GDK_KEY_KP_Enter, keypad | 0x01000005},
        {GDK_KEY_Insert, 0x01000006},    {GDK_KEY_Delete, 0x01000007},    {GDK_KEY_Pause, 0x01000008},
        {GDK_KEY_Print, 0x01000009},     {GDK_KEY_Home, 0x01000010},      {GDK_KEY_End, 0x01000011},
        {GDK_KEY_Left, 0x01000012},      {GDK_KEY_Up, 0x01000013},        {GDK_KEY_Right, 0x01000014},
        {GDK_KEY_Down, 0x01000015},      {GDK_KEY_Page_Up, 0x01000016},   {GDK_KEY_Page_Down, 0x01000017},
        {GDK_KEY_KP_Add, keypad | '+'},  {GDK_KEY_KP_Subtract, keypad | '-'}, {GDK_KEY_KP_Multiply, keypad | '*'},
        {GDK_KEY_KP_Divide, keypad | '/'}, {GDK_KEY_KP_Decimal, keypad | '.'}};
    auto found = named.find(k);
    if (found == named.end()) return 0;
    key = found->second;
  }
  if (accelerator.modifiers & fw::Accelerator::shift) key |= 0x02000000;
  if (accelerator.modifiers & fw::Accelerator::ctrl) key |= 0x04000000;
  if (accelerator.modifiers & fw::Accelerator::alt) key |= 0x08000000;
  if (accelerator.modifiers & fw::Accelerator::super) key |= 0x10000000;
  return key;
}

fw::Result<void> bind_gnome(const ActionBinding& binding) {
  if (!has_schema(media_keys) || !has_schema(custom_schema))
    return fw::fail("GNOME's settings daemon (its custom shortcuts) is not installed");
  GPtr<GSettings> media(g_settings_new(media_keys), g_object_unref);
  auto listed = listed_bindings(media.get());
  const std::string keys = gnome_accelerator(binding.accelerator);
  // Read back as GNOME will, so that it compares with its other bindings key for key.
  auto wanted = binding_accelerator(keys);
  if (!wanted) return fw::fail("GNOME has no name for " + binding.accelerator.key);
  if (holder_of(*wanted, listed)) return fw::fail(std::string(fw::shortcut_taken));
  const std::string path = custom_base + std::string(own_prefix) + binding.id + "/";
  auto custom = custom_binding(path);
  g_settings_set_string(custom.get(), "name", binding.name.c_str());
  g_settings_set_string(custom.get(), "command", binding.command.c_str());
  g_settings_set_string(custom.get(), "binding", keys.c_str());
  // Listed after its keys are written: the settings daemon reads a binding when it is listed.
  if (std::find(listed.begin(), listed.end(), path) == listed.end()) {
    listed.push_back(path);
    set_listed(media.get(), listed);
  }
  g_settings_sync();
  return {};
}

void unbind_gnome() {
  if (!has_schema(media_keys) || !has_schema(custom_schema)) return;
  GPtr<GSettings> media(g_settings_new(media_keys), g_object_unref);
  auto listed = listed_bindings(media.get());
  std::vector<std::string> kept;
  for (const auto& path : listed) {
    if (!is_own(path)) {
      kept.push_back(path);
      continue;
    }
    auto custom = custom_binding(path);
    for (const char* key : {"name", "command", "binding"}) g_settings_reset(custom.get(), key);
  }
  if (kept.size() != listed.size()) set_listed(media.get(), kept);
  g_settings_sync();
}

namespace {

// The GSettings of an installed schema, or none.
GSettings* settings_of(const char* schema_id) { return has_schema(schema_id) ? g_settings_new(schema_id) : nullptr; }

class GnomeWatch final : public BindingsWatch {
 public:
  explicit GnomeWatch(std::function<void()> changed) : changed_(std::move(changed)) {
    for (const char* id : binding_schemas) {
      GSettings* settings = settings_of(id);
      if (!settings) continue;
      g_signal_connect(settings, "changed", G_CALLBACK(+[](GSettings*, gchar*, gpointer self) {
                         static_cast<GnomeWatch*>(self)->changed_();
                       }),
                       this);
      // GSettings tells changes only of keys read since.
      GSettingsSchema* schema = nullptr;
      g_object_get(settings, "settings-schema", &schema, nullptr);
      if (schema) {
        gchar** names = g_settings_schema_list_keys(schema);
        for (gchar** n = names; *n; ++n) g_variant_unref(g_settings_get_value(settings, *n));
        g_strfreev(names);
        g_settings_schema_unref(schema);
      }
      settings_.push_back(settings);
    }
  }
  ~GnomeWatch() override {
    for (GSettings* settings : settings_) {
      g_signal_handlers_disconnect_by_data(settings, this);
      g_object_unref(settings);
    }
  }

 private:
  std::function<void()> changed_;
  std::vector<GSettings*> settings_;
};

}  // namespace

std::optional<fw::Accelerator> binding_accelerator(std::string_view binding) {
  fw::Accelerator out;
  while (!binding.empty() && binding.front() == '<') {
    auto close = binding.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string modifier = lower(binding.substr(1, close - 1));
    if (modifier == "shift") out.modifiers |= fw::Accelerator::shift;
    else if (modifier == "primary" || modifier == "control" || modifier == "ctrl") out.modifiers |= fw::Accelerator::ctrl;
    else if (modifier == "alt" || modifier == "mod1") out.modifiers |= fw::Accelerator::alt;
    else if (modifier == "super" || modifier == "mod4") out.modifiers |= fw::Accelerator::super;
    else return std::nullopt;
    binding.remove_prefix(close + 1);
  }
  if (binding.empty()) return std::nullopt;
  const KeySym keysym = XStringToKeysym(std::string(binding).c_str());
  if (keysym == NoSymbol) return std::nullopt;
  KeySym lower_case = keysym, upper_case = keysym;
  XConvertCase(keysym, &lower_case, &upper_case);
  out.keysym = static_cast<std::uint32_t>(lower_case);
  out.key = std::string(binding);
  return out;
}

std::vector<DesktopBinding> gnome_bindings() {
  std::vector<DesktopBinding> out;
  if (!desktop_named("GNOME")) return out;
  for (const char* id : binding_schemas) {
    GPtr<GSettings> settings(settings_of(id), g_object_unref);
    if (!settings) continue;
    GSettingsSchema* schema = nullptr;
    g_object_get(settings.get(), "settings-schema", &schema, nullptr);
    if (!schema) continue;
    gchar** names = g_settings_schema_list_keys(schema);
    for (gchar** name = names; *name; ++name) {
      VariantPtr value(g_settings_get_value(settings.get(), *name));
      std::vector<std::string> texts;
      if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING_ARRAY)) {
        gsize n = 0;
        const gchar** strings = g_variant_get_strv(value.get(), &n);
        texts.assign(strings, strings + n);
        g_free(strings);
      } else if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) {
        texts.emplace_back(g_variant_get_string(value.get(), nullptr));
      }
      for (const auto& text : texts)
        if (auto accelerator = binding_accelerator(text)) out.push_back({*name, text, *accelerator});
    }
    g_strfreev(names);
    g_settings_schema_unref(schema);
  }
  return out;
}

std::unique_ptr<BindingsWatch> watch_gnome_bindings(std::function<void()> changed) {
  if (!desktop_named("GNOME")) return nullptr;
  return std::make_unique<GnomeWatch>(std::move(changed));
}

bool is_print_binding(std::string_view accelerator) {
  bool shift = false, ctrl = false;
  while (!accelerator.empty() && accelerator.front() == '<') {
    auto close = accelerator.find('>');
    if (close == std::string_view::npos) return false;
    const std::string modifier = lower(accelerator.substr(1, close - 1));
    if (modifier == "shift") shift = true;
    else if (modifier == "primary" || modifier == "control" || modifier == "ctrl") ctrl = true;
    else return false;
    accelerator.remove_prefix(close + 1);
  }
  return lower(accelerator) == "print" && !(shift && ctrl);
}

std::string shortcuts_place() {
  if (desktop_named("XFCE")) return "Xfce's Keyboard settings (Application Shortcuts)";
  if (desktop_named("GNOME")) return "GNOME's Settings (Keyboard, Keyboard Shortcuts)";
  if (desktop_named("KDE")) return "Plasma's System Settings (Shortcuts, the screenshot tool's entries)";
  return "the desktop's keyboard shortcuts";
}

fw::Result<std::vector<Released>> release_print_screen() {
  std::vector<Released> out;
  if (desktop_named("XFCE")) {
    GError* error = nullptr;
    GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error), g_object_unref);
    if (!bus) return fw::fail("Xfce: " + error_text(error));
    auto released = release_xfce(bus.get());
    if (!released) return fw::fail("Xfce: " + released.error());
    out.push_back({"Xfce", std::move(*released)});
  }
  if (desktop_named("GNOME")) out.push_back({"GNOME", release_gnome()});
  return out;
}

}  // namespace platform::desktop_shortcuts
