// The tray icon as a StatusNotifierItem with a com.canonical.dbusmenu menu, on a private connection
// to the session bus served by a thread of its own (its own GLib main context), so that nothing
// here runs on, or waits for, the window thread. The desktop's tray (the StatusNotifierWatcher)
// is told about the item at start and again whenever a watcher appears on the bus.

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/tray_icon.hpp"

namespace plomix::platform {
namespace {

// The watcher's bus name and object path; the item and its menu are exported at the two paths
// below.
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
// A tray that starts together with the program (at sign-in) may come up a little later.
constexpr std::chrono::seconds WATCHER_WAIT{5};

// Introspection for both exported objects; set_up relies on this order, taking interfaces[0] as
// the item at ITEM_PATH and interfaces[1] as the menu at MENU_PATH.
constexpr const char* INTROSPECTION = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>
)xml";

// Deleter that lets a GError out-parameter be freed on every return path through ErrorPtr.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Falls back to a fixed text when GLib gave no error or an error without a message.
std::string error_text(const GError* error) {
  return error != nullptr && error->message != nullptr ? error->message : "неизвестная ошибка";
}

// Serves the item and its menu from the bus thread and hands clicks to the owner through two
// queues under mutex_; after each push, wake_ lets the owner's thread drain them with
// next_menu_event and next_icon_event.
class SniTrayIcon final : public TrayIcon {
 public:
  SniTrayIcon(TrayIconOptions options, std::function<void()> wake)
      : options_(std::move(options)), wake_(std::move(wake)) {
    // Menu ids are the 1-based positions as text: three labels give "1", "2", "3", and id n maps
    // back to menu_items[n-1].
    for (std::size_t i = 0; i < options_.menu_items.size(); ++i)
      ids_.push_back(std::to_string(i + 1));  // dbusmenu ids; 0 is the root
  }

  // stopping_ is set before the context is woken, so the bus thread's loop sees it after that
  // wake-up; the context is released only after join, once the thread has popped it and run its
  // last callbacks.
  ~SniTrayIcon() override {
    stopping_ = true;
    if (context_ != nullptr)
      g_main_context_wakeup(context_);
    if (thread_.joinable())
      thread_.join();
    if (context_ != nullptr)
      g_main_context_unref(context_);
  }

  SniTrayIcon(const SniTrayIcon&) = delete;
  SniTrayIcon& operator=(const SniTrayIcon&) = delete;

  // Starts the bus thread and waits until the item is exported and known to a watcher.
  Status start() {
    // The context exists before the thread starts, so the thread can make it its default and the
    // destructor can always wake it.
    context_ = g_main_context_new();
    thread_ = std::thread([this] { run_thread(); });
    std::unique_lock lock(mutex_);
    // First wait: setup on the bus thread either fails, and its message is returned, or has
    // exported both objects.
    started_.wait(lock, [this] { return setup_done_; });
    if (!setup_error_.empty())
      return fail(setup_error_);
    // Second wait: on_registered sets registered_ once a watcher accepts the item; if none does
    // within WATCHER_WAIT, start fails, and the bus thread keeps running until destruction.
    const bool found = started_.wait_for(lock, WATCHER_WAIT, [this] { return registered_; });
    if (!found) {
      return fail(
          "Не удалось создать значок в трее: на сеансовой шине D-Bus нет службы "
          "org.kde.StatusNotifierWatcher (области уведомлений рабочего стола). Запустите "
          "Plomix.tray в окружении с треем (KDE Plasma, GNOME с расширением AppIndicator, XFCE, "
          "LXQt и другие)");
    }
    return {};
  }

  [[nodiscard]] std::vector<std::string> menu_item_ids() const override { return ids_; }

  // Called from the owner's thread; returns the oldest clicked menu id, or nothing when no click
  // is queued.
  std::optional<std::string> next_menu_event() override {
    std::lock_guard lock(mutex_);
    if (menu_events_.empty())
      return std::nullopt;
    std::string id = std::move(menu_events_.front());
    menu_events_.pop_front();
    return id;
  }

  std::optional<TrayIconEvent> next_icon_event() override {
    std::lock_guard lock(mutex_);
    if (icon_events_.empty())
      return std::nullopt;
    TrayIconEvent event = icon_events_.front();
    icon_events_.pop_front();
    return event;
  }

 private:
  // --- on the bus thread ---------------------------------------------------------------------

  void run_thread() {
    // With context_ as this thread's default, the connection and the callbacks set up in set_up
    // are dispatched here and not on the window thread.
    g_main_context_push_thread_default(context_);
    std::string error = set_up();
    {
      std::lock_guard lock(mutex_);
      // setup_done_ is set under the lock before the notify, so start cannot miss it; the loop
      // below ends at once when set_up failed and left connection_ null.
      setup_done_ = true;
      setup_error_ = std::move(error);
    }
    started_.notify_all();
    // A stop asked for at any moment is seen: the flag is checked after every wake-up.
    while (connection_ != nullptr && !stopping_)
      g_main_context_iteration(context_, TRUE);
    // Also runs after a set_up that failed part way, releasing whatever it had created.
    tear_down();
    g_main_context_pop_thread_default(context_);
  }

  std::string set_up() {
    GError* raw = nullptr;
    // The address is looked up and a connection opened to it directly, which gives this object a
    // connection of its own, dispatched only on context_.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (address == nullptr)
      return "Не удалось создать значок в трее: нет сеансовой шины D-Bus (" + error_text(raw) + ")";
    raw = nullptr;
    // These flags make the connection authenticate and register with the bus, which gives it the
    // unique name later used as the item name.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    g_free(address);
    error.reset(raw);
    if (connection_ == nullptr) {
      return "Не удалось создать значок в трее: сеансовая шина D-Bus недоступна (" +
             error_text(raw) + ")";
    }
    // Keeps a closed bus connection from ending the process.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);

    raw = nullptr;
    node_ = g_dbus_node_info_new_for_xml(INTROSPECTION, &raw);
    error.reset(raw);
    if (node_ == nullptr)
      return "Не удалось создать значок в трее: " + error_text(raw);

    // One vtable serves both objects; the callbacks tell them apart by interface or method name,
    // and each gets this instance as user data.
    static const GDBusInterfaceVTable vtable = {
        &SniTrayIcon::on_method_call, &SniTrayIcon::on_get_property, nullptr, {}};
    raw = nullptr;
    item_registration_ = g_dbus_connection_register_object(
        connection_, ITEM_PATH, node_->interfaces[0], &vtable, this, nullptr, &raw);
    error.reset(raw);
    if (item_registration_ == 0)
      return "Не удалось создать значок в трее: " + error_text(raw);
    raw = nullptr;
    menu_registration_ = g_dbus_connection_register_object(
        connection_, MENU_PATH, node_->interfaces[1], &vtable, this, nullptr, &raw);
    error.reset(raw);
    if (menu_registration_ == 0)
      return "Не удалось создать меню значка в трее: " + error_text(raw);

    // The item is registered under the connection's own name, which it holds from the start, so
    // a watcher never looks for it before it exists.
    item_name_ = g_dbus_connection_get_unique_name(connection_);
    // A watcher that is there now, or that appears later (a restarted panel), gets the item.
    watcher_watch_ = g_bus_watch_name_on_connection(
        connection_, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, &SniTrayIcon::on_watcher_appeared,
        &SniTrayIcon::on_watcher_vanished, this, nullptr);
    // An empty string means success; run_thread stores it as setup_error_, which start tests with
    // empty().
    return {};
  }

  // Used after a partial set_up too, so each step first checks whether its resource was made.
  void tear_down() {
    if (watcher_watch_ != 0)
      g_bus_unwatch_name(watcher_watch_);
    if (connection_ != nullptr) {
      if (item_registration_ != 0)
        g_dbus_connection_unregister_object(connection_, item_registration_);
      if (menu_registration_ != 0)
        g_dbus_connection_unregister_object(connection_, menu_registration_);
      // Delivers what is queued (the name's release) without waiting for a gone bus.
      g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
      connection_ = nullptr;
    }
    // Runs the last callbacks the unwatch and unregistration queued before the context goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    // The node info is released last, after the registrations that used its interfaces are gone.
    if (node_ != nullptr)
      g_dbus_node_info_unref(node_);
  }

  // Runs on the bus thread whenever the watcher name gets an owner, at start or after the tray
  // restarts; the item is registered by the connection's unique name, asynchronously, with a 5000
  // ms timeout.
  static void on_watcher_appeared(GDBusConnection* connection, const gchar* /*name*/,
                                  const gchar* owner, gpointer data) {
    auto* self = static_cast<SniTrayIcon*>(data);
    g_dbus_connection_call(
        connection, owner, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
        g_variant_new("(s)", self->item_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &SniTrayIcon::on_registered, self);
  }

  static void on_watcher_vanished(GDBusConnection* /*connection*/, const gchar* /*name*/,
                                  gpointer /*data*/) {
    // Nothing to do: the item stays exported and registers with the next watcher.
  }

  // Completes the register call; success sets registered_ and wakes start if it is still waiting,
  // and a later success just sets it again.
  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<SniTrayIcon*>(data);
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
    ErrorPtr error(raw);
    if (reply == nullptr)
      return;  // the watcher went away meanwhile; its successor registers the item again
    g_variant_unref(reply);
    {
      std::lock_guard lock(self->mutex_);
      self->registered_ = true;
    }
    self->started_.notify_all();
  }

  // Runs on the bus thread; the lock is dropped before wake_, so the owner can drain the queue
  // without waiting on this call.
  void push_icon_event(TrayIconEvent event) {
    {
      std::lock_guard lock(mutex_);
      icon_events_.push_back(event);
    }
    if (wake_)
      wake_();
  }

  void push_menu_event(std::string id) {
    {
      std::lock_guard lock(mutex_);
      menu_events_.push_back(std::move(id));
    }
    if (wake_)
      wake_();
  }

  // Answers every method on the bus thread: Activate, SecondaryActivate and ContextMenu become
  // left, middle and right release events; Scroll is accepted and ignored; the rest serve the
  // fixed menu.
  static void on_method_call(GDBusConnection* /*connection*/, const gchar* /*sender*/,
                             const gchar* /*path*/, const gchar* /*interface*/, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation,
                             gpointer data) {
    auto* self = static_cast<SniTrayIcon*>(data);
    const std::string name = method;
    using Event = TrayIconEvent;
    if (name == "Activate") {
      self->push_icon_event({Event::Kind::Click, Event::Button::Left, Event::State::Released});
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "SecondaryActivate") {
      self->push_icon_event({Event::Kind::Click, Event::Button::Middle, Event::State::Released});
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "ContextMenu") {
      // The tray shows the exported menu itself; the window learns of the right click only.
      self->push_icon_event({Event::Kind::Click, Event::Button::Right, Event::State::Released});
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Scroll") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "GetLayout") {
      gint32 parent = 0;
      gint32 depth = 0;
      // Only the parent id is used; depth and the requested property names are skipped with null
      // targets.
      g_variant_get(parameters, "(ii^a&s)", &parent, &depth, nullptr);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", REVISION, self->layout(parent)));
    } else if (name == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      // Ids that are not valid are left out of the reply.
      g_variant_get(parameters, "(ai^a&s)", &ids, nullptr);
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id = 0;
      while (g_variant_iter_next(ids, "i", &id)) {
        if (self->valid_id(id))
          g_variant_builder_add(&builder, "(i@a{sv})", id, self->item_properties(id));
      }
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &builder));
    } else if (name == "GetProperty") {
      gint32 id = 0;
      const gchar* property = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &property);
      GVariant* properties = self->item_properties(id);
      // item_properties returns a floating value; ref_sink then unref frees it after the lookup,
      // while value holds its own reference.
      GVariant* value = g_variant_lookup_value(properties, property, nullptr);
      g_variant_unref(g_variant_ref_sink(properties));
      if (value == nullptr) {
        // For an id with no such entry the dictionary lacks the property, so the reply is an
        // error.
        g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                   "no such property");
      } else {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
      }
    } else if (name == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      // Only the id and event name are used; the data and timestamp are skipped.
      g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
      self->menu_event(id, event);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* payload = nullptr;
      guint32 timestamp = 0;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      // Each payload comes back as a new reference and is released per event; invalid ids are
      // listed in the reply, and menu_event ignores them.
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, &payload, &timestamp)) {
        if (!self->valid_id(id))
          g_variant_builder_add(&errors, "i", id);
        self->menu_event(id, event);
        g_variant_unref(payload);
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    } else if (name == "AboutToShow") {
      // The menu is fixed, so no update is ever requested.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
      // Two empty int arrays: no updates needed and no id errors.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", nullptr, nullptr));
    } else {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    }
  }

  // Properties of both objects come through here, told apart by interface; any unmatched name
  // falls through to an UnknownProperty error.
  static GVariant* on_get_property(GDBusConnection* /*connection*/, const gchar* /*sender*/,
                                   const gchar* /*path*/, const gchar* interface,
                                   const gchar* property, GError** error, gpointer data) {
    auto* self = static_cast<SniTrayIcon*>(data);
    const std::string name = property;
    if (std::string(interface) == "com.canonical.dbusmenu") {
      if (name == "Version")
        return g_variant_new_uint32(3);
      if (name == "TextDirection")
        return g_variant_new_string("ltr");
      if (name == "Status")
        return g_variant_new_string("normal");
      if (name == "IconThemePath")
        return g_variant_new_strv(nullptr, 0);
    } else {
      if (name == "Category")
        return g_variant_new_string("ApplicationStatus");
      if (name == "Id")
        return g_variant_new_string(self->options_.id.c_str());
      if (name == "Title")
        return g_variant_new_string(self->options_.title.c_str());
      if (name == "Status")
        return g_variant_new_string("Active");
      if (name == "WindowId")
        return g_variant_new_int32(0);
      // No themed icon names are given; the picture is sent only as pixels through IconPixmap.
      if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName")
        return g_variant_new_string("");
      if (name == "IconPixmap")
        return self->pixmaps();
      if (name == "ToolTip") {
        // The tooltip fields are icon name, pixels, title and text: the same pixels as the icon,
        // options_.tooltip as the title, the rest empty.
        return g_variant_new("(s@a(iiay)ss)", "", self->pixmaps(), self->options_.tooltip.c_str(),
                             "");
      }
      if (name == "ItemIsMenu")
        return g_variant_new_boolean(FALSE);
      if (name == "Menu")
        return g_variant_new_object_path(MENU_PATH);
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s",
                property);
    return nullptr;
  }

  // The picture as the item protocol carries it: ARGB32 in network byte order.
  GVariant* pixmaps() const {
    // Built anew for each request from options_.rgba, which create_tray_icon has checked holds
    // exactly width*height*4 bytes.
    const std::size_t pixels = static_cast<std::size_t>(options_.width) * options_.height;
    std::vector<guint8> argb(pixels * 4);
    for (std::size_t i = 0; i < pixels && i * 4 + 3 < options_.rgba.size(); ++i) {
      // Each pixel's bytes rotate from RGBA to ARGB: opaque red 255,0,0,255 becomes 255,255,0,0.
      argb[i * 4] = options_.rgba[i * 4 + 3];
      argb[i * 4 + 1] = options_.rgba[i * 4];
      argb[i * 4 + 2] = options_.rgba[i * 4 + 1];
      argb[i * 4 + 3] = options_.rgba[i * 4 + 2];
    }
    // The bytes are copied into the variant, so argb may go out of scope afterwards.
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(guint8));
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    // A single entry at the one size given.
    g_variant_builder_add(&builder, "(ii@ay)", options_.width, options_.height, bytes);
    return g_variant_builder_end(&builder);
  }

  // Accepts the root 0 and item ids 1 to size: with two items, 0, 1 and 2 pass and 3 does not.
  [[nodiscard]] bool valid_id(gint32 id) const {
    return id >= 0 && static_cast<std::size_t>(id) <= ids_.size();
  }

  // The root gets children-display=submenu, an item its label, enabled and visible, and any other
  // id an empty dictionary; the result is floating.
  GVariant* item_properties(gint32 id) const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      g_variant_builder_add(&builder, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else if (valid_id(id)) {
      const std::string& label = options_.menu_items[static_cast<std::size_t>(id) - 1];
      g_variant_builder_add(&builder, "{sv}", "label", g_variant_new_string(label.c_str()));
      g_variant_builder_add(&builder, "{sv}", "enabled", g_variant_new_boolean(TRUE));
      g_variant_builder_add(&builder, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&builder);
  }

  // Only the root lists children, each a leaf with an empty child array; an item id as parent
  // returns that item alone.
  GVariant* layout(gint32 parent) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (parent == 0) {
      for (std::size_t i = 1; i <= ids_.size(); ++i) {
        const auto id = static_cast<gint32>(i);
        GVariant* child = g_variant_new("(i@a{sv}@av)", id, item_properties(id),
                                        g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
        g_variant_builder_add(&children, "v", child);
      }
    }
    return g_variant_new("(i@a{sv}av)", parent, item_properties(parent), &children);
  }

  // Only a "clicked" event on an item id queues anything; other events and the root are dropped.
  void menu_event(gint32 id, const char* event) {
    if (id >= 1 && valid_id(id) && std::string(event) == "clicked")
      push_menu_event(ids_[static_cast<std::size_t>(id) - 1]);
  }

  // The layout revision never advances because the menu items never change.
  static constexpr guint32 REVISION = 1;

  TrayIconOptions options_;
  std::function<void()> wake_;
  std::vector<std::string> ids_;

  std::thread thread_;
  GMainContext* context_ = nullptr;
  // Atomic because the destructor writes it on the owner's thread while the bus thread reads it in
  // its loop.
  std::atomic<bool> stopping_ = false;
  // Used only on the bus thread; while it is null the loop in run_thread does not run.
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint item_registration_ = 0;
  guint menu_registration_ = 0;
  guint watcher_watch_ = 0;
  // The connection's unique bus name, sent to each watcher that appears.
  std::string item_name_;

  std::mutex mutex_;
  std::condition_variable started_;
  bool setup_done_ = false;                // guarded by mutex_
  std::string setup_error_;                // guarded by mutex_
  bool registered_ = false;                // guarded by mutex_
  std::deque<std::string> menu_events_;    // guarded by mutex_
  std::deque<TrayIconEvent> icon_events_;  // guarded by mutex_
};

}  // namespace

// Checks the picture's size before any thread starts: a negative width or height counts as zero
// and fails, and a 22 by 22 icon needs exactly 1936 bytes.
Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayIconOptions options,
                                                   std::function<void()> wake) {
  const std::size_t expected = static_cast<std::size_t>(std::max(options.width, 0)) *
                               static_cast<std::size_t>(std::max(options.height, 0)) * 4;
  if (expected == 0 || options.rgba.size() != expected)
    return fail("Не удалось создать картинку значка в трее: неверный размер изображения");
  auto icon = std::make_unique<SniTrayIcon>(std::move(options), std::move(wake));
  // On a failed start the icon is destroyed on return, which stops and joins its bus thread.
  if (Status started = icon->start(); !started)
    return started.failure();
  return std::unique_ptr<TrayIcon>(std::move(icon));
}

}  // namespace plomix::platform
