-- Upload a column and a key/value pair once; later statements reduce them
-- without reading the table again.
CREATE TABLE orders AS
SELECT range % 100 AS customer, (range * 7) % 1000 AS amount, range / 3.0 AS weight
FROM range(2000000);

SELECT gpu_upload('amounts', amount) AS rows_uploaded FROM orders;
SELECT gpu_upload_pair('by_customer', customer, weight) AS rows_uploaded FROM orders;

SELECT gpu_sum_resident('amounts') AS total, gpu_min_resident('amounts') AS lowest,
       gpu_max_resident('amounts') AS highest, gpu_sum_resident_f64('by_customer.v') AS weights;
SELECT gpu_last_stats();

SELECT name, kind, dtype, rows, bytes, state, hits FROM gpu_residents();

-- Invalidating a name makes every later use fail with TAVIX_STALE until it is uploaded again.
SELECT gpu_invalidate('amounts') AS invalidated;
SELECT name, state FROM gpu_residents();
SELECT gpu_drop_resident('amounts') AS dropped, gpu_drop_resident('by_customer') AS dropped_pair;
