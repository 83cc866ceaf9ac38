# Sourced by the bench scripts: the two servers they measure, started the same way everywhere.

# start_quorvane HOME_DIR [ARGS...]: the program with a fresh home and no display on port 5000;
# sets SERVER_PID and UPLOADS, and returns once /health answers.
start_quorvane() {
  local home=$1
  shift
  mkdir -p "$home"
  env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" LANG=C.UTF-8 "$QV_BIN" "$@" \
    >"$WORK/server.out" 2>&1 &
  SERVER_PID=$!
  UPLOADS=$home/Quorvane
  for _ in $(seq 100); do
    curl -sf -o /dev/null http://127.0.0.1:5000/health && return 0
    sleep 0.1
  done
  echo "quorvane did not start"
  cat "$WORK/server.out"
  exit 1
}

# start_nginx DIR: nginx taking WebDAV PUTs into DIR/root on 127.0.0.1:8080; sets NGINX_PID.
start_nginx() {
  local ng=$1
  mkdir -p "$ng/root" "$ng/tmp" "$ng/logs"
  cat >"$ng/nginx.conf" <<CONF
user root;
worker_processes auto;
daemon off;
pid $ng/nginx.pid;
error_log $ng/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $ng/tmp;
  # Every temporary folder inside DIR: the unpacked nginx has no /var/lib/nginx to fall back on.
  proxy_temp_path $ng/proxy;
  fastcgi_temp_path $ng/fastcgi;
  uwsgi_temp_path $ng/uwsgi;
  scgi_temp_path $ng/scgi;
  server {
    listen 127.0.0.1:8080;
    root $ng/root;
    client_max_body_size 0;
    location / {
      dav_methods PUT;
      create_full_put_path on;
    }
  }
}
CONF
  "$NGINX" -p "$ng" -e "$ng/logs/error.log" -c "$ng/nginx.conf" &
  NGINX_PID=$!
  for _ in $(seq 50); do
    curl -s -o /dev/null http://127.0.0.1:8080/ && break
    sleep 0.1
  done
}
