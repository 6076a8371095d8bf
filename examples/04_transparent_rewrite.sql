-- The transparent rewrite: a client's GROUP BY statement, serialised by DuckDB,
-- rewritten by gpu_rewrite_ast to read from a resident exact set, and run.

CREATE TABLE sales AS
SELECT ['Oslo', 'Bergen', 'Tromsø', NULL][i % 4 + 1] AS city,
       (i * 37) % 1000 AS amount,
       ['web', 'shop'][i % 2 + 1] AS channel
FROM range(100000) t(i);

-- An exact set under the table's identity tag: the VARCHAR key as its tuple
-- text, the payload, and the channel as predicate lane s0.
SELECT gpu_upload_rows_exact('tavix:v1:memory:main:sales:1:city,amount,channel',
       strlen(city) || ':' || city, amount, []::BIGINT[], []::DOUBLE[], [channel]) AS rows_uploaded
FROM sales;

-- What the client passes: the statement's tree and a context describing the set.
CREATE TABLE request AS
SELECT json_serialize_sql('SELECT city, sum(amount) AS total, count(*) AS n FROM sales
                           WHERE channel = ''web'' GROUP BY city ORDER BY total DESC LIMIT 2') AS tree,
       '{"tag": "tavix:v1:memory:main:sales:1:city,amount,channel", "exact": true, "ready": true,
         "table": {"catalog": "memory", "schema": "main", "name": "sales"}, "backend": "metal",
         "columns": {"city": "VARCHAR", "amount": "BIGINT", "channel": "VARCHAR"},
         "outputs": [{"name": "city", "type": "VARCHAR"}, {"name": "total", "type": "HUGEINT"},
                     {"name": "n", "type": "BIGINT"}]}' AS context;

CREATE TABLE answer AS SELECT gpu_rewrite_ast(tree, context) AS rewritten FROM request;

-- Why, and what DuckDB reads back.
SELECT rewritten::JSON->'tavix' AS report FROM answer;
SELECT json_deserialize_sql(rewritten) AS rewritten_sql FROM answer;

-- The rewritten statement and the original give the same rows.
SET VARIABLE rewritten = (SELECT rewritten FROM answer);
SELECT * FROM json_execute_serialized_sql(getvariable('rewritten'));
SELECT city, sum(amount) AS total, count(*) AS n FROM sales WHERE channel = 'web'
GROUP BY city ORDER BY total DESC LIMIT 2;
