/*
 * Tests the registry of callable functions and the table of live objects built on it. A registrar
 * writes global functions and per-interface methods into a root; an object_table made from that
 * root numbers the objects it is given and resolves an id and a method name to an invoker, with id
 * 0 standing for the global functions. Invokers carry integer tags, so a test can tell which entry
 * it reached without calling it. The use counts of shared pointers show when a table or root lets
 * go of what it held.
 */
#include "ipc_rpc/impl/object_table.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc_rpc/rpc_error.h"
#include "ipc_rpc/rpc_function_registrar.h"

namespace {

using ipc_rpc::impl::lookup_code;
using ipc_rpc::impl::object_function_table_root;
using ipc_rpc::impl::object_table;

// An invoker that can be recognised without calling it.
struct tagged_invoker {
    int tag = 0;
    std::shared_ptr<int> token;   // lets a test see when the table lets go of it
    // Gives the struct the call signature an rpc_invoker needs to hold it; the tests read the tag
    // from outside instead.
    ipc_rpc::status operator()(ipc_rpc::rpc_call_context&) const { return tag; }
};

tagged_invoker tagged(int tag, std::shared_ptr<int> token = {})
{
    return tagged_invoker{tag, std::move(token)};
}

// The negative results keep two failures apart from the positive tags used here: -1 means there
// was no invoker, -2 that it holds something other than a tagged_invoker.
int tag_of(const ipc_rpc::rpc_invoker* invoker)
{
    if (invoker == nullptr)
        return -1;
    // target() matches the exact stored type only, which is why tagged() returns the struct itself
    // and not a lambda around it.
    const auto* tagged = invoker->target<tagged_invoker>();
    return tagged != nullptr ? tagged->tag : -2;
}

// Interface keys. An object finds its methods only if it is added under the same string they were
// registered with.
constexpr const char* k_camera = "N4test6cameraE";
constexpr const char* k_stream = "N4test6streamE";

class FunctionTable : public ::testing::Test {
protected:
    // Must stay above the registrar, which is initialised from it and keeps writing into it.
    object_function_table_root root;
    ipc_rpc::rpc_function_registrar registrar{root};
};

TEST_F(FunctionTable, RegistrationResults)
{
    EXPECT_EQ(registrar.add_global_function("create_service_instance", tagged(1)), std::error_code());
    EXPECT_EQ(registrar.add_method(k_camera, "open", tagged(2)), std::error_code());
    // The same name under another interface, or as a global function, is a different entry.
    EXPECT_EQ(registrar.add_method(k_stream, "open", tagged(3)), std::error_code());
    EXPECT_EQ(registrar.add_global_function("open", tagged(4)), std::error_code());

    // "close" is not registered yet, so the empty invoker is the only reason for a refusal.
    EXPECT_EQ(registrar.add_method(k_camera, "close", ipc_rpc::rpc_invoker{}),
              ipc_rpc::make_error_code(ipc_rpc::rpc_error::null_registration));
    EXPECT_EQ(registrar.add_method(k_camera, "open", tagged(5)),
              ipc_rpc::make_error_code(ipc_rpc::rpc_error::duplicate_function_name));
    EXPECT_EQ(registrar.add_global_function("open", tagged(6)),
              ipc_rpc::make_error_code(ipc_rpc::rpc_error::duplicate_function_name));

    // Four registrations succeeded and three were refused, so two global functions and two
    // interfaces are expected, each list in order of registration.
    const auto* table = root.table();
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->global_functions.size(), 2u);
    ASSERT_EQ(table->interfaces.size(), 2u);
    EXPECT_EQ(table->interfaces[0].type_name, k_camera);
    ASSERT_EQ(table->interfaces[0].methods.size(), 1u);
    // The refused duplicate left the first invoker in place.
    EXPECT_EQ(tag_of(&table->interfaces[0].methods[0].invoker), 2);
    // Index 1 is the global "open"; tag 4 and not 6 shows that the refused duplicate changed
    // nothing.
    EXPECT_EQ(tag_of(&table->global_functions[1].invoker), 4);
}

TEST_F(FunctionTable, MovingHandsTheTableOverAndFreesTheTargetsOld)
{
    auto token = std::make_shared<int>(0);
    ASSERT_FALSE(registrar.add_global_function("f", tagged(1, token)));

    object_function_table_root other;
    ipc_rpc::rpc_function_registrar other_registrar(other);
    auto other_token = std::make_shared<int>(0);
    ASSERT_FALSE(other_registrar.add_global_function("g", tagged(2, other_token)));
    // One reference is held here, the other by the invoker stored in the table.
    EXPECT_EQ(other_token.use_count(), 2);

    other = std::move(root);
    EXPECT_EQ(other_token.use_count(), 1);   // the target's previous table was freed
    EXPECT_EQ(root.table(), nullptr);
    ASSERT_NE(other.table(), nullptr);
    EXPECT_EQ(other.table()->global_functions[0].name, "f");
    // The registrar is bound to the root object and does not follow the table to its new owner.
    // With no table left to write to, it answers with the same error as for an empty invoker.
    EXPECT_EQ(registrar.add_global_function("h", tagged(3)),
              ipc_rpc::make_error_code(ipc_rpc::rpc_error::null_registration));
}

class ObjectTable : public ::testing::Test {
protected:
    // The registrar can be a local because the functions live in the root. The tags 1 to 3 set
    // here are the ones LookupCodes expects; k_stream gets no methods.
    ObjectTable()
    {
        ipc_rpc::rpc_function_registrar registrar(root);
        registrar.add_global_function("global", tagged(1));
        registrar.add_method(k_camera, "open", tagged(2));
        registrar.add_method(k_camera, "close", tagged(3));
    }

    // Registers an object that the table either owns, through `owned`, or merely observes, through
    // `watched` with a null `owned`. A refusal fails the test but does not stop it; the 0 returned
    // then is no object's id, since 0 addresses the global functions.
    std::uint64_t add(object_table& table, const char* type, std::shared_ptr<void> owned,
                      std::weak_ptr<void> watched = {})
    {
        const auto id = ipc_rpc::impl::add_object_instance(table, type, std::move(owned), std::move(watched));
        EXPECT_TRUE(id.has_value());
        return id.value_or(0);
    }

    object_function_table_root root;
};

TEST_F(ObjectTable, FirstIdsOfAFreshTableAre2And3)
{
    object_table table(root);
    EXPECT_EQ(add(table, k_camera, std::make_shared<int>(1)), 2u);
    EXPECT_EQ(add(table, k_camera, std::make_shared<int>(2)), 3u);
}

TEST_F(ObjectTable, CounterWrapsPastZeroTo1)
{
    // The second argument acts as the last id given out. Starting from max - 1, the first object
    // gets max; the next step would overflow to 0, which is reserved, so 1 follows.
    object_table table(root, std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(add(table, k_camera, std::make_shared<int>(1)), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(add(table, k_camera, std::make_shared<int>(2)), 1u);
    EXPECT_EQ(add(table, k_camera, std::make_shared<int>(3)), 2u);
}

TEST_F(ObjectTable, LookupCodes)
{
    object_table table(root);
    const auto owned = std::make_shared<int>(10);
    const auto owned_id = add(table, k_camera, owned);
    const auto alive = std::make_shared<int>(20);
    // Null ownership plus a weak pointer: the object stays reachable only as long as `alive` holds
    // it.
    const auto watched_id = add(table, k_camera, nullptr, alive);
    auto doomed = std::make_shared<int>(30);
    const auto expired_id = add(table, k_camera, nullptr, doomed);
    // Destroys the object but leaves its entry in the table, so a lookup reports object_expired
    // and not object_not_found.
    doomed.reset();
    const auto unknown_type_id = add(table, "N4test7unknownE", std::make_shared<int>(40));
    const auto global_type_id = add(table, "", std::make_shared<int>(50));

    // One lookup and its expected outcome; tag -1 means that no invoker comes back.
    struct row {
        const char* name;
        std::uint64_t id;
        const char* method;
        lookup_code code;
        int tag;
        const void* object;
    };
    // The five objects above got the ids 2 to 6, so 99 is unknown, and that is reported whatever
    // the method name. Global functions and methods do not mix: "open" is not found under id 0,
    // nor "global" on a camera object. Names must match in full, so "ope" does not find "open".
    const row rows[] = {
        {"global_function", 0, "global", lookup_code::found, 1, nullptr},
        {"global_unknown_name", 0, "open", lookup_code::global_function_not_found, -1, nullptr},
        {"owned_object", owned_id, "close", lookup_code::found, 3, owned.get()},
        {"watched_object_alive", watched_id, "open", lookup_code::found, 2, alive.get()},
        {"watched_object_gone", expired_id, "open", lookup_code::object_expired, -1, nullptr},
        {"watched_object_gone_other_method", expired_id, "close", lookup_code::object_expired, -1, nullptr},
        {"unknown_method", owned_id, "global", lookup_code::method_not_found, -1, nullptr},
        {"unregistered_interface_type", unknown_type_id, "open", lookup_code::method_not_found, -1, nullptr},
        {"object_with_global_list", global_type_id, "global", lookup_code::found, 1, nullptr},
        {"unknown_id", 99, "open", lookup_code::object_not_found, -1, nullptr},
        {"unknown_id_unknown_name", 99, "nothing", lookup_code::object_not_found, -1, nullptr},
        {"method_name_prefix_only", owned_id, "ope", lookup_code::method_not_found, -1, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto result = table.lookup(r.id, r.method);
        EXPECT_EQ(result.code, r.code);
        EXPECT_EQ(tag_of(result.invoker), r.tag);
        // A null object in a row means that no address is compared; failed lookups and id 0 must
        // come back without an object.
        if (r.object != nullptr) {
            EXPECT_EQ(result.object.get(), r.object);
        }
        if (r.code != lookup_code::found || r.id == 0) {
            EXPECT_EQ(result.object, nullptr);
        }
    }
}

TEST_F(ObjectTable, RegisteringNothingIsRefusedWithRpcError10)
{
    object_table table(root);
    auto gone = std::make_shared<int>(1);
    std::weak_ptr<void> expired = gone;
    gone.reset();
    // Neither an empty nor an expired weak pointer can yield an object, and with a null owner as
    // well there is nothing to register.
    for (const auto& watched : {std::weak_ptr<void>{}, expired}) {
        const auto id = ipc_rpc::impl::add_object_instance(table, k_camera, nullptr, watched);
        ASSERT_FALSE(id.has_value());
        EXPECT_EQ(id.error(), ipc_rpc::make_error_code(ipc_rpc::rpc_error::null_registration));
    }
    // Nothing was numbered for the refused registrations.
    EXPECT_EQ(add(table, k_camera, std::make_shared<int>(1)), 2u);
}

TEST_F(ObjectTable, RemoveTwiceGivesTrueThenFalseAndReleasesTheObject)
{
    object_table table(root);
    auto object = std::make_shared<int>(1);
    const auto id = add(table, k_camera, object);
    const auto other = add(table, k_camera, std::make_shared<int>(2));
    // The table holds the second reference, since the object was passed by copy.
    EXPECT_EQ(object.use_count(), 2);

    EXPECT_TRUE(table.remove(id));
    // The reference is gone as soon as remove() returns, not at some later cleanup.
    EXPECT_EQ(object.use_count(), 1);
    EXPECT_FALSE(table.remove(id));
    EXPECT_EQ(table.lookup(id, "open").code, lookup_code::object_not_found);
    // Removing one id leaves its neighbour alone.
    EXPECT_EQ(table.lookup(other, "open").code, lookup_code::found);
}

TEST_F(ObjectTable, ObjectDestructorMayUseItsOwnTable)
{
    object_table table(root);
    const auto child = add(table, k_camera, std::make_shared<int>(1));
    // An object owned only by the table that releases another object of the
    // table when it goes, as a parent object does with its children.
    struct parent_object {
        object_table* table = nullptr;
        std::uint64_t child = 0;
        bool* child_removed = nullptr;
        // Runs inside table.remove(parent) and enters the same table again. remove() must
        // therefore have finished with its entry and dropped any non-recursive lock before it
        // releases the object, or this call would deadlock.
        ~parent_object() { *child_removed = table->remove(child); }
    };
    bool child_removed = false;
    auto object = std::make_shared<parent_object>();
    object->table = &table;
    object->child = child;
    object->child_removed = &child_removed;
    // Moved, not copied: the table must hold the last reference, otherwise removing the parent
    // would not run its destructor.
    const auto parent = add(table, k_camera, std::move(object));

    EXPECT_TRUE(table.remove(parent));
    EXPECT_TRUE(child_removed);
    EXPECT_EQ(table.lookup(child, "open").code, lookup_code::object_not_found);
}

TEST_F(ObjectTable, KeepsItsOwnCopyOfTheFunctionTable)
{
    object_table table(root);
    ipc_rpc::rpc_function_registrar registrar(root);
    ASSERT_FALSE(registrar.add_global_function("later", tagged(9)));
    EXPECT_EQ(table.lookup(0, "later").code, lookup_code::global_function_not_found);
    // A table made now from the same root does see the late function, so only the moment of
    // construction decides.
    EXPECT_EQ(object_table(root).lookup(0, "later").code, lookup_code::found);
}

TEST_F(ObjectTable, ReleasesRemainingObjectsWhenDestroyed)
{
    auto object = std::make_shared<int>(1);
    {
        object_table table(root);
        add(table, k_camera, object);
        EXPECT_EQ(object.use_count(), 2);
    }
    EXPECT_EQ(object.use_count(), 1);
}

TEST_F(ObjectTable, ConcurrentRegistrationsGetDistinctIds)
{
    object_table table(root);
    constexpr int k_threads = 4;
    constexpr int k_per_thread = 200;
    // One list per thread, sized before the threads start, so that they can append without a lock.
    std::vector<std::vector<std::uint64_t>> ids(k_threads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < k_threads; ++t) {
            // The index is captured by value because the loop changes it while the threads run.
            threads.emplace_back([&, t] {
                for (int i = 0; i < k_per_thread; ++i) {
                    const auto id = ipc_rpc::impl::add_object_instance(table, k_camera, std::make_shared<int>(i), {});
                    // A refused registration adds no id, so the total falls short of 800.
                    if (!id)
                        continue;
                    ids[t].push_back(*id);
                    if (table.lookup(*id, "open").code != lookup_code::found)
                        ids[t].push_back(0);   // shows up as a wrong count below
                    // Every second object goes again at once, which mixes removals with
                    // registrations. Its id stays in the list, so handing it out again would show
                    // up as a duplicate.
                    if (i % 2 == 0)
                        table.remove(*id);
                }
            });
        }
    }
    // The threads were joined at the end of the scope above. A set drops duplicates, so its size
    // equals the count of 4 * 200 = 800 only if every id is different.
    std::set<std::uint64_t> all;
    std::size_t count = 0;
    for (const auto& list : ids) {
        all.insert(list.begin(), list.end());
        count += list.size();
    }
    EXPECT_EQ(count, std::size_t{k_threads * k_per_thread});
    EXPECT_EQ(all.size(), count);
    EXPECT_EQ(all.count(0), 0u);
}

} // namespace
