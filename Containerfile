# Velka as a container: a build stage with Debian 12's toolchain and the
# packages scripts/setup installs, and a final stage with the stripped
# binary and the shared libraries it links, nothing else.
#
#   make image                      (podman, see scripts/image)
#   docker build -f Containerfile -t velka:latest .
#
# npm in the build stage reaches the registry with the system's CAs; a
# machine whose way out needs a CA of its own hands it in as the secret
# "ca" (--secret id=ca,src=/etc/ssl/certs/ca-certificates.crt).

ARG BASE=docker.io/library/debian:12-slim

FROM ${BASE} AS build
ENV DEBIAN_FRONTEND=noninteractive
WORKDIR /src
COPY scripts/setup scripts/setup
RUN scripts/setup --build-only \
 && apt-get install -y -q --no-install-recommends ccache \
 && rm -rf /var/lib/apt/lists/*

# The pinned browser packages, kept in a layer of their own until the lock
# file changes.
COPY server/frontend/package.json server/frontend/package-lock.json server/frontend/
RUN --mount=type=secret,id=ca \
    cd server/frontend \
 && if [ -s /run/secrets/ca ]; then export NODE_EXTRA_CA_CERTS=/run/secrets/ca; fi \
 && npm ci --no-audit --no-fund

# The server alone (no tests); ccache keeps its objects between builds.
COPY . .
RUN --mount=type=cache,target=/root/.cache/ccache \
    cmake -S . -B build -G Ninja -DBUILD_TESTING=OFF -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
 && cmake --build build --target velka \
 && strip -o /velka build/velka \
 && /velka -h 2>/dev/null

# The Debian packages that hold the libraries the binary links, for the
# final stage to install.
RUN for lib in $(ldd /velka | awk '$3 ~ /^\// { print $3 }'); do \
      dpkg -S "$lib" 2>/dev/null || dpkg -S "/usr$lib" 2>/dev/null || dpkg -S "${lib#/usr}"; \
    done | cut -d: -f1 | sort -u >/runtime-packages \
 && echo "runtime packages:" $(cat /runtime-packages)

FROM ${BASE}
COPY --from=build /runtime-packages /tmp/runtime-packages
# Only the packages the base lacks: one it has (libc6, ...) is not
# upgraded, which would copy it into this layer a second time.
RUN missing=$(for p in $(cat /tmp/runtime-packages); do \
      dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'ok installed' || echo "$p"; \
    done) \
 && if [ -n "$missing" ]; then \
      apt-get update -q \
      && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing; \
    fi \
 && rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin /var/cache/apt/archives/*.deb \
      /var/log/apt/* /var/log/dpkg.log /tmp/runtime-packages \
 && useradd --uid 10001 --user-group --home-dir /data --no-create-home \
      --shell /usr/sbin/nologin velka \
 && mkdir /data && chown velka:velka /data

COPY --from=build /velka /usr/local/bin/velka

# The state lives in the volume: velka.db and its two companion files.
# Both services listen on every interface (the defaults :6080 and :6081);
# the public URLs come from VELKA_APP_URL and VELKA_API_URL, every other
# option from its variable too (velka -h lists them) or from arguments
# after the image's name.
USER velka
WORKDIR /data
VOLUME /data
ENV VELKA_DB=/data/velka.db
EXPOSE 6080 6081
ENTRYPOINT ["/usr/local/bin/velka"]
