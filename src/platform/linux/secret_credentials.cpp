// The credential store on the Secret Service through libsecret. Entries use the generic schema
// with the attributes `service` and `username`. Only the non-prompting parts of libsecret are
// used: items are searched without unlocking, and a locked item or collection is a failure, so
// no unlock dialog can ever appear in front of the user.

#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/credentials.hpp"
#include "platform/shared_library.hpp"
#include "util/utf.hpp"

namespace plomix::platform {

namespace {

// The functions of libsecret and GLib that are called here, with the types of their own
// headers. libsecret brings GIO, GObject and GLib, whose start (the type system, the D-Bus
// connection and its threads) the program's first local request does not need: the library is
// opened by the first use of the credential store.
struct Secret {
  decltype(&::g_error_free) error_free = nullptr;
  decltype(&::g_object_unref) object_unref = nullptr;
  decltype(&::g_hash_table_unref) hash_table_unref = nullptr;
  decltype(&::g_list_free_full) list_free_full = nullptr;
  decltype(&::secret_value_unref) value_unref = nullptr;
  decltype(&::secret_service_get_sync) service_get_sync = nullptr;
  decltype(&::g_hash_table_new) hash_table_new = nullptr;
  decltype(&::g_str_hash) str_hash = nullptr;
  decltype(&::g_str_equal) str_equal = nullptr;
  decltype(&::g_hash_table_insert) hash_table_insert = nullptr;
  decltype(&::secret_service_search_sync) service_search_sync = nullptr;
  decltype(&::secret_item_get_locked) item_get_locked = nullptr;
  decltype(&::secret_item_get_secret) item_get_secret = nullptr;
  decltype(&::secret_item_load_secret_sync) item_load_secret_sync = nullptr;
  decltype(&::secret_value_get) value_get = nullptr;
  decltype(&::secret_collection_for_alias_sync) collection_for_alias_sync = nullptr;
  decltype(&::secret_collection_get_locked) collection_get_locked = nullptr;
  decltype(&::secret_value_new) value_new = nullptr;
  decltype(&::secret_service_store_sync) service_store_sync = nullptr;
  decltype(&::secret_item_delete_sync) item_delete_sync = nullptr;
  decltype(&::g_main_context_new) main_context_new = nullptr;
  decltype(&::g_main_context_push_thread_default) push_thread_default = nullptr;
  decltype(&::g_main_context_pop_thread_default) pop_thread_default = nullptr;
  decltype(&::g_main_context_iteration) main_context_iteration = nullptr;
};

// The ABI of the header this is compiled against; GLib's functions come with it.
constexpr const char* kSecretLibrary = "libsecret-1.so.0";

Status bind_secret(const SharedLibrary& library, Secret& s) {
  return SharedLibrary::all_of(
      {library.bind(s.error_free, "g_error_free"),
       library.bind(s.object_unref, "g_object_unref"),
       library.bind(s.hash_table_unref, "g_hash_table_unref"),
       library.bind(s.list_free_full, "g_list_free_full"),
       library.bind(s.value_unref, "secret_value_unref"),
       library.bind(s.service_get_sync, "secret_service_get_sync"),
       library.bind(s.hash_table_new, "g_hash_table_new"),
       library.bind(s.str_hash, "g_str_hash"),
       library.bind(s.str_equal, "g_str_equal"),
       library.bind(s.hash_table_insert, "g_hash_table_insert"),
       library.bind(s.service_search_sync, "secret_service_search_sync"),
       library.bind(s.item_get_locked, "secret_item_get_locked"),
       library.bind(s.item_get_secret, "secret_item_get_secret"),
       library.bind(s.item_load_secret_sync, "secret_item_load_secret_sync"),
       library.bind(s.value_get, "secret_value_get"),
       library.bind(s.collection_for_alias_sync, "secret_collection_for_alias_sync"),
       library.bind(s.collection_get_locked, "secret_collection_get_locked"),
       library.bind(s.value_new, "secret_value_new"),
       library.bind(s.service_store_sync, "secret_service_store_sync"),
       library.bind(s.item_delete_sync, "secret_item_delete_sync"),
       library.bind(s.main_context_new, "g_main_context_new"),
       library.bind(s.push_thread_default, "g_main_context_push_thread_default"),
       library.bind(s.pop_thread_default, "g_main_context_pop_thread_default"),
       library.bind(s.main_context_iteration, "g_main_context_iteration")});
}

const Result<Secret>& loaded_secret() {
  return load_once<Secret, bind_secret>(kSecretLibrary);
}

// Only called once loaded_secret() has succeeded: every handle comes from connect().
const Secret& libsecret() {
  return *loaded_secret();
}

// libsecret's objects are D-Bus proxies, which subscribe to signals in the thread-default main
// context of the thread that makes them; when a proxy goes, GIO queues its clean-up in that
// context as an idle source, and signals for the proxies that libsecret keeps are queued there
// too. The threads that call the store have no context of their own, and nothing iterates
// GLib's global one, so every search or store would leave its clean-up queued there for the
// life of the process. Each call therefore runs with one main context of the store's own as the
// thread-default, one call at a time, and dispatches what it queued before it returns.
template <class Work>
auto in_store_context(Work work) -> decltype(work()) {
  const Result<Secret>& loaded = loaded_secret();
  if (!loaded)
    return work();  // reports why the store cannot be reached
  static GMainContext* const context = loaded->main_context_new();
  static std::mutex one_call;
  std::lock_guard lock(one_call);
  loaded->push_thread_default(context);
  auto outcome = work();
  while (loaded->main_context_iteration(context, FALSE)) {
  }
  loaded->pop_thread_default(context);
  return outcome;
}

struct GErrorFree {
  void operator()(GError* e) const { libsecret().error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer object) const { libsecret().object_unref(object); }
};
struct HashTableUnref {
  void operator()(GHashTable* table) const { libsecret().hash_table_unref(table); }
};
struct ItemListFree {
  void operator()(GList* list) const { libsecret().list_free_full(list, libsecret().object_unref); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const { libsecret().value_unref(value); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

SecretSchema make_schema(SecretSchemaFlags flags) {
  SecretSchema s{};
  s.name = "org.freedesktop.Secret.Generic";
  s.flags = flags;
  s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return s;
}

// Entries are written with the schema's name, and found by their two attributes alone, so that
// an entry another program wrote for the same service and user is the same entry.
const SecretSchema& storing_schema() {
  static const SecretSchema schema = make_schema(SECRET_SCHEMA_NONE);
  return schema;
}
const SecretSchema& finding_schema() {
  static const SecretSchema schema = make_schema(SECRET_SCHEMA_DONT_MATCH_NAME);
  return schema;
}

std::string message_of(const ErrorPtr& error, std::string_view fallback) {
  return error && error->message ? std::string(error->message) : std::string(fallback);
}

Result<ServicePtr> connect() {
  if (const Result<Secret>& loaded = loaded_secret(); !loaded)
    return fail("Secret Service unavailable: " + loaded.error());
  GError* raw = nullptr;
  ServicePtr service(libsecret().service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
  ErrorPtr error(raw);
  if (!service)
    return fail("Secret Service unavailable: " + message_of(error, "no connection"));
  return service;
}

// The attribute table points into the entry's strings, which outlive every call made with it.
AttributesPtr attributes(const std::string& service, const std::string& user) {
  AttributesPtr table(libsecret().hash_table_new(libsecret().str_hash, libsecret().str_equal));
  libsecret().hash_table_insert(table.get(), const_cast<char*>("service"),
                                const_cast<char*>(service.c_str()));
  libsecret().hash_table_insert(table.get(), const_cast<char*>("username"),
                                const_cast<char*>(user.c_str()));
  return table;
}

struct Found {
  ItemListPtr items;
  std::string error;  // set when the search failed
};

Found search(SecretService* service, const std::string& service_name, const std::string& user,
             bool load_secrets) {
  auto attrs = attributes(service_name, user);
  GError* raw = nullptr;
  int flags = SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
  ItemListPtr items(libsecret().service_search_sync(service, &finding_schema(), attrs.get(),
                                                    static_cast<SecretSearchFlags>(flags), nullptr,
                                                    &raw));
  ErrorPtr error(raw);
  if (error)
    return {nullptr, message_of(error, "search failed")};
  return {std::move(items), {}};
}

bool any_locked(GList* items) {
  for (GList* node = items; node != nullptr; node = node->next) {
    if (libsecret().item_get_locked(static_cast<SecretItem*>(node->data)))
      return true;
  }
  return false;
}

}  // namespace

Result<CredentialEntry> CredentialEntry::open(std::string service, std::string user) {
  return in_store_context([&]() -> Result<CredentialEntry> {
    if (service.empty() || user.empty())
      return fail("a credential needs a service name and a user name");
    auto connected = connect();
    if (!connected)
      return connected.failure();
    return CredentialEntry(std::move(service), std::move(user));
  });
}

SecretRead CredentialEntry::read() const {
  return in_store_context([&]() -> SecretRead {
    auto service = connect();
    if (!service)
      return {CredentialStatus::Failed, {}, service.error()};
    auto found = search(service->get(), service_, user_, true);
    if (!found.error.empty())
      return {CredentialStatus::Failed, {}, found.error};
    if (!found.items)
      return {CredentialStatus::Missing, {}, {}};
    if (any_locked(found.items.get()))
      return {CredentialStatus::Failed, {}, "the credential store is locked"};

    auto* item = static_cast<SecretItem*>(found.items->data);
    ValuePtr value(libsecret().item_get_secret(item));
    if (!value) {
      GError* raw = nullptr;
      libsecret().item_load_secret_sync(item, nullptr, &raw);
      ErrorPtr error(raw);
      if (error)
        return {CredentialStatus::Failed, {}, message_of(error, "secret not readable")};
      value.reset(libsecret().item_get_secret(item));
    }
    if (!value)
      return {CredentialStatus::Failed, {}, "secret not readable"};
    gsize length = 0;
    const gchar* bytes = libsecret().value_get(value.get(), &length);
    std::string text(bytes ? bytes : "", bytes ? length : 0);
    if (!util::is_valid_utf8(text))
      return {CredentialStatus::Failed, {}, "the stored secret is not UTF-8 text"};
    return {CredentialStatus::Ok, std::move(text), {}};
  });
}

Status CredentialEntry::write(std::string_view secret) const {
  return in_store_context([&]() -> Status {
    auto wide = util::utf8_to_utf16le(secret);
    if (!wide)
      return fail("the secret is not UTF-8 text");
    if (wide->size() > MAX_SECRET_UTF16_BYTES)
      return fail("the secret is longer than " + std::to_string(MAX_SECRET_UTF16_BYTES) +
                  " bytes as UTF-16");

    auto service = connect();
    if (!service)
      return service.failure();
    // Storing into a locked collection would ask the user to unlock it; refuse instead.
    GError* raw = nullptr;
    CollectionPtr collection(libsecret().collection_for_alias_sync(
        service->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    ErrorPtr error(raw);
    if (error)
      return fail(message_of(error, "no default collection"));
    if (!collection)
      return fail("the credential store has no default collection");
    if (libsecret().collection_get_locked(collection.get()))
      return fail("the credential store is locked");

    auto attrs = attributes(service_, user_);
    const std::string text(secret);
    ValuePtr value(
        libsecret().value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    const std::string name = label();
    raw = nullptr;
    gboolean stored = libsecret().service_store_sync(service->get(), &storing_schema(), attrs.get(),
                                                     SECRET_COLLECTION_DEFAULT, name.c_str(),
                                                     value.get(), nullptr, &raw);
    error.reset(raw);
    if (!stored || error)
      return fail(message_of(error, "the secret was not stored"));
    return {};
  });
}

CredentialDelete CredentialEntry::remove() const {
  return in_store_context([&]() -> CredentialDelete {
    auto service = connect();
    if (!service)
      return {CredentialStatus::Failed, service.error()};
    auto found = search(service->get(), service_, user_, false);
    if (!found.error.empty())
      return {CredentialStatus::Failed, found.error};
    if (!found.items)
      return {CredentialStatus::Missing, {}};
    if (any_locked(found.items.get()))
      return {CredentialStatus::Failed, "the credential store is locked"};
    for (GList* node = found.items.get(); node != nullptr; node = node->next) {
      GError* raw = nullptr;
      gboolean deleted =
          libsecret().item_delete_sync(static_cast<SecretItem*>(node->data), nullptr, &raw);
      ErrorPtr error(raw);
      if (!deleted || error)
        return {CredentialStatus::Failed, message_of(error, "the secret was not deleted")};
    }
    return {CredentialStatus::Ok, {}};
  });
}

}  // namespace plomix::platform
