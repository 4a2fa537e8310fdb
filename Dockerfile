# The trelvix image for builders with network access and a registry:
#   docker build -t trelvix:latest .        (or: podman build, buildah bud)
# Without network, scripts/build-image.sh makes an equivalent image from scratch.

FROM debian:12 AS build
RUN apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      cmake g++ ninja-build make pkg-config ca-certificates \
      libgtest-dev libgmock-dev librapidcheck-dev \
      libprotobuf-dev libprotoc-dev protobuf-compiler \
      libcurl4-openssl-dev libcpp-httplib-dev libssl-dev zlib1g-dev \
      nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev libfmt-dev \
      libgoogle-perftools-dev prometheus-cpp-dev \
    && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY . .
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELVIX_BENCH=OFF \
    && cmake --build /build --target trelvix \
    && objcopy --strip-debug /build/cmd/trelvix/trelvix /trelvix

# Only the run-time packages of the libraries the binary loads (the image test checks the
# list); apt brings what they need.
FROM debian:12-slim
RUN apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      ca-certificates libcurl4 libcpp-httplib0.11 libssl3 zlib1g \
      libyaml-cpp0.7 libfmt9 libgoogle-perftools4 libprometheus-cpp-core1.0 \
    && rm -rf /var/lib/apt/lists/* \
    && groupadd -g 65532 nonroot \
    && useradd -u 65532 -g 65532 -d /home/nonroot -m -s /usr/sbin/nologin nonroot \
    && install -d -o 65532 -g 65532 /var/lib/trelvix/data
COPY --from=build /trelvix /usr/local/bin/trelvix
USER 65532:65532
EXPOSE 8080 8081
VOLUME ["/tmp", "/var/lib/trelvix/data"]
ENTRYPOINT ["/usr/local/bin/trelvix"]
