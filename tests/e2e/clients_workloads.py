#!/usr/bin/python3
"""Workloads of real clients whose traffic the clients tests record.

  clients_workloads.py pymongo PORT [COMPRESSOR]
      pymongo 3.11 against the test responder (started with --fail-collection
      broken): handshake, ping, finds (filter, projection, a cursor read with
      getMore, a cursor killed early), inserts (one, and many as a document
      sequence), update, delete, aggregate, count, buildInfo, an unknown
      command, a command on the failing collection, an insert and a reply each
      larger than a loopback segment, an unacknowledged insert.
  clients_workloads.py legacy
      pymongo against mockupdb advertising wire version 3, so that pymongo
      speaks OP_QUERY (commands and finds), OP_GET_MORE, OP_KILL_CURSORS and,
      for unacknowledged writes, OP_INSERT, OP_UPDATE and OP_DELETE. Prints
      the server's port, then waits for a line on standard input before it
      starts, so that a capture can be started on that port.

  clients_workloads.py credentials
      pymongo against mockupdb (wire version 9, so OP_MSG): the credentials a
      client puts on the wire, each with a secret named in SECRETS: SASL PLAIN
      (saslStart), SCRAM-SHA-256 (a speculativeAuthenticate in the first
      isMaster, saslStart, saslContinue), MONGODB-CR (getnonce, authenticate
      with nonce and key), createUser and updateUser with pwd. Prints the
      server's port, then waits for a line on standard input before it starts.

Each workload is the same sequence of operations on every run.
"""
import sys

import pymongo
from pymongo.errors import OperationFailure
from pymongo.write_concern import WriteConcern


def pymongo_workload(port, compressor):
    options = {"compressors": compressor} if compressor else {}
    client = pymongo.MongoClient("127.0.0.1", port, directConnection=True, **options)
    db = client.shop
    db.command("ping")
    list(db.orders.find({"status": "A"}).limit(2))
    list(db.orders.find({"status": "A"}, {"qty": 1, "item": 1}))
    list(db.orders.find({}, batch_size=1))
    cursor = db.orders.find({"qty": {"$lt": 30}}, batch_size=1)
    next(cursor)
    cursor.close()
    db.orders.insert_one({"item": "pen", "qty": 5})
    db.orders.insert_many([{"item": "cup", "qty": i} for i in range(3)])
    db.orders.update_one({"item": "pen"}, {"$set": {"qty": 6}})
    db.orders.delete_many({"qty": {"$gt": 100}})
    list(db.orders.aggregate([{"$match": {"status": "A"}}, {"$group": {"_id": "$item"}}]))
    db.command("count", "orders", query={"status": "A"})
    db.command("buildInfo")
    for fails in (lambda: db.command("frobnicate"), lambda: db.broken.find_one({"a": 1})):
        try:
            fails()
            sys.exit("an error reply was expected")
        except OperationFailure:
            pass
    # Messages larger than one loopback segment, both ways.
    db.orders.insert_many([{"item": "bulk", "note": "x" * 1000, "n": i} for i in range(70)])
    list(db.orders.find({"item": "bulk"}, batch_size=2000).limit(2000))
    db.orders.with_options(write_concern=WriteConcern(w=0)).insert_one({"item": "lost"})
    db.command("ping")  # the unacknowledged insert is on the wire before the client closes
    client.close()


def legacy_workload():
    from mockupdb import (MockupDB, OpDelete, OpGetMore, OpInsert, OpKillCursors, OpQuery,
                          OpUpdate, go)

    server = MockupDB(auto_ismaster={"ismaster": True, "minWireVersion": 0,
                                     "maxWireVersion": 3})
    port = server.run()
    print(port, flush=True)
    sys.stdin.readline()
    client = pymongo.MongoClient("127.0.0.1", port, directConnection=True)
    orders = client.shop.orders

    def expect(kind):
        request = server.receives()
        if not isinstance(request, kind):
            sys.exit(f"expected {kind.__name__}, got {request!r}")
        return request

    # A find read to its end: OP_QUERY on the collection, then OP_GET_MORE.
    done = go(lambda: list(orders.find({"status": "A"}, batch_size=2)))
    expect(OpQuery).replies({"_id": 1}, {"_id": 2}, cursor_id=77)
    expect(OpGetMore).replies({"_id": 3}, cursor_id=0)
    done()
    # A cursor closed early: OP_KILL_CURSORS.
    cursor = orders.find({"qty": {"$lt": 30}}, {"item": 1}, batch_size=1)
    done = go(lambda: next(cursor))
    expect(OpQuery).replies({"_id": 1}, cursor_id=88)
    done()
    cursor.close()
    expect(OpKillCursors)
    # Commands as OP_QUERY on $cmd: an acknowledged insert, a count, an error.
    done = go(orders.insert_one, {"item": "pen"})
    expect(OpQuery).replies({"ok": 1, "n": 1})
    done()
    done = go(client.shop.command, "count", "orders")
    expect(OpQuery).replies({"ok": 1, "n": 3})
    done()
    done = go(client.shop.command, "frobnicate")
    expect(OpQuery).replies({"ok": 0, "errmsg": "no such command", "code": 59})
    try:
        done()
        sys.exit("an error reply was expected")
    except OperationFailure:
        pass
    # A find that fails: the reply has the QueryFailure flag.
    done = go(lambda: orders.find_one({"a": 1}))
    expect(OpQuery).fail("boom", code=2)
    try:
        done()
        sys.exit("a query failure was expected")
    except OperationFailure:
        pass
    # Unacknowledged writes go out as the legacy write opcodes.
    unacked = orders.with_options(write_concern=WriteConcern(w=0))
    unacked.insert_one({"item": "cup"})
    expect(OpInsert)
    unacked.update_one({"item": "cup"}, {"$set": {"qty": 1}})
    expect(OpUpdate)
    unacked.delete_one({"item": "cup"})
    expect(OpDelete)
    client.close()
    server.stop()


# The secret parts each credential exchange puts on the wire (the SCRAM salt and
# nonces are fixed so that the workload is the same on every run).
SECRETS = {"plain": "plain-secret-1", "scram": "scram-secret-2", "cr": "cr-secret-3",
           "create": "create-secret-4", "update": "update-secret-5"}


def credentials_workload():
    import base64
    import hashlib
    import hmac
    import os
    from unittest import mock

    from bson import Binary
    from mockupdb import MockupDB, OpMsg, go

    server = MockupDB(auto_ismaster={"ismaster": True, "minWireVersion": 0,
                                     "maxWireVersion": 9})
    port = server.run()
    print(port, flush=True)
    sys.stdin.readline()

    def expect(name):
        request = server.receives()
        if not isinstance(request, OpMsg) or request.command_name.lower() != name.lower():
            sys.exit(f"expected {name}, got {request!r}")
        return request

    def connect(user, secret, mechanism, source="admin"):
        return pymongo.MongoClient("127.0.0.1", port, directConnection=True, username=user,
                                   password=secret, authMechanism=mechanism, authSource=source,
                                   connect=False)

    # SASL PLAIN: the payload is "\0dave\0<password>".
    client = connect("dave", SECRETS["plain"], "PLAIN", "$external")
    done = go(client.shop.command, "ping")
    expect("saslStart").ok(conversationId=1, done=True, payload=Binary(b""))
    expect("ping").ok()
    done()
    client.close()

    # SCRAM-SHA-256, answered as a server that knows the password would.
    with mock.patch.object(os, "urandom", lambda n: b"\x01" * n):
        client = connect("erin", SECRETS["scram"], "SCRAM-SHA-256")
        done = go(client.shop.command, "ping")
        start = expect("saslStart")
        first_bare = bytes(start["payload"])[3:]
        nonce = dict(p.split(b"=", 1) for p in first_bare.split(b","))[b"r"]
        salt = b"0123456789abcdef"
        server_first = (b"r=" + nonce + b"server-nonce,s=" + base64.b64encode(salt)
                        + b",i=4096")
        start.ok(conversationId=1, done=False, payload=Binary(server_first))
        final = expect("saslContinue")
        without_proof = bytes(final["payload"]).rsplit(b",p=", 1)[0]
        salted = hashlib.pbkdf2_hmac("sha256", SECRETS["scram"].encode(), salt, 4096)
        server_key = hmac.new(salted, b"Server Key", hashlib.sha256).digest()
        auth_msg = b",".join((first_bare, server_first, without_proof))
        signature = base64.b64encode(hmac.new(server_key, auth_msg, hashlib.sha256).digest())
        final.ok(conversationId=1, done=True, payload=Binary(b"v=" + signature))
        expect("ping").ok()
        done()
        client.close()

    # MONGODB-CR: a nonce from the server, then the key derived from the password.
    client = connect("bob", SECRETS["cr"], "MONGODB-CR")
    done = go(client.shop.command, "ping")
    expect("getnonce").ok(nonce="2375531c32080ae8")
    expect("authenticate").ok()
    expect("ping").ok()
    done()
    client.close()

    # User management with passwords, on a connection without authentication.
    client = pymongo.MongoClient("127.0.0.1", port, directConnection=True)
    done = go(client.shop.command, "createUser", "carol", pwd=SECRETS["create"], roles=[])
    expect("createUser").ok()
    done()
    done = go(client.shop.command, "updateUser", "carol", pwd=SECRETS["update"])
    expect("updateUser").ok()
    done()
    client.close()
    server.stop()


if __name__ == "__main__":
    if sys.argv[1] == "pymongo":
        pymongo_workload(int(sys.argv[2]), sys.argv[3] if len(sys.argv) > 3 else "")
    elif sys.argv[1] == "legacy":
        legacy_workload()
    elif sys.argv[1] == "credentials":
        credentials_workload()
    else:
        sys.exit(__doc__)
