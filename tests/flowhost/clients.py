"""The clients on either side of flowhost, as their users run them (Debian's python3-kombu, and py-amqp for
Spring AMQP's wire format): run with the system's Python, which has them. Prints one JSON object.
  kombu-publish URL QUEUE COMPRESSION|none JSON     a Kombu producer (serializer json)
  kombu-get URL QUEUE                               a Kombu consumer: the decoded payload and the properties
  raw-publish URL QUEUE CONTENT_ENCODING HEADERS_JSON BODY_HEX
  raw-get URL QUEUE                                 the body and properties as they are on the queue
  stream-dictionaries URL STREAM FILE COUNT         COUNT copies of a dictionary on a stream, IDs and names their own"""
import json
import sys
from urllib.parse import urlparse

import amqp
from kombu import Connection, Queue


def raw_connection(url):
    parts = urlparse(url)
    connection = amqp.Connection(host="%s:%d" % (parts.hostname, parts.port), userid=parts.username or "guest",
                                 password=parts.password or "guest", virtual_host="/")
    connection.connect()
    return connection


def main(command, url, queue, *rest):
    if command == "kombu-publish":
        compression, payload = rest
        with Connection(url) as connection:
            producer = connection.Producer(serializer="json")
            producer.publish(json.loads(payload), routing_key=queue, declare=[Queue(queue, durable=True)],
                             compression=None if compression == "none" else compression)
        return {}
    if command == "kombu-get":
        with Connection(url) as connection:
            with connection.SimpleQueue(queue, queue_opts={"durable": True}) as simple:
                message = simple.get(timeout=10)
                message.ack()
                return {"payload": message.decode(), "content_encoding": message.content_encoding,
                        "content_type": message.content_type, "headers": message.headers}
    connection = raw_connection(url)
    channel = connection.channel()
    try:
        if command == "stream-dictionaries":  # COUNT copies of a dictionary, each under an ID and a name of its own
            path, count = rest
            with open(path, "rb") as f:
                dictionary = f.read()
            channel.queue_declare(queue, durable=True, auto_delete=False, arguments={"x-queue-type": "stream"})
            channel.confirm_select()  # each confirmed: all on the stream before a follower starts
            for i in range(int(count)):
                number = 1000000 + i
                body = dictionary[:4] + number.to_bytes(4, "little") + dictionary[8:]
                channel.basic_publish(amqp.Message(body, delivery_mode=2, application_headers={
                    "dictionary-id": number, "dictionary-name": "d%05d" % i}), routing_key=queue)
            return {}
        if command == "raw-publish":
            encoding, headers, body = rest
            channel.queue_declare(queue, durable=True)
            channel.basic_publish(amqp.Message(bytes.fromhex(body), content_encoding=encoding or None,
                                               application_headers=json.loads(headers), delivery_mode=2), routing_key=queue)
            return {}
        if command == "raw-get":
            message = channel.basic_get(queue, no_ack=True)
            if message is None:
                return {"none": True}
            headers = message.properties.get("application_headers") or {}
            encoding = message.properties.get("content_encoding")
            body = message.body if isinstance(message.body, bytes) else message.body.encode(encoding)  # py-amqp decoded it
            return {"body": body.hex(), "content_encoding": encoding,
                    "headers": {k: [type(v).__name__, v if not isinstance(v, bytes) else v.hex()] for k, v in headers.items()}}
    finally:
        channel.close()
        connection.close()
    raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    print(json.dumps(main(*sys.argv[1:])))
