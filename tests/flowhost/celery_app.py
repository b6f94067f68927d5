"""A Celery application for the tests: one task that writes what it is given to a file, so that a test
sees a real worker run it. The broker is $CELERY_BROKER; the file $CELERY_RECORD. Run as a script, it
sends one task: QUEUE TEXT COMPRESSION|none."""
import os
import sys

from celery import Celery

app = Celery("flowhost_tests", broker=os.environ.get("CELERY_BROKER"))
app.conf.broker_connection_retry_on_startup = True


@app.task(name="record")
def record(text):
    with open(os.environ["CELERY_RECORD"], "a") as f:
        f.write(text + "\n")
    return len(text)


if __name__ == "__main__":
    queue, text, compression = sys.argv[1:]
    app.send_task("record", args=[text], queue=queue, compression=None if compression == "none" else compression)
